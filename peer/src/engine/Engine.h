#pragma once
// The engine: the io_context of the network side and the one thread that
// runs its event loop. Every network object takes the io_context by
// reference; none owns it. Stopping means closing the objects' sockets and
// timers and letting the loop run out of work, so that every handler still
// pending has run (and released its object) before the engine goes away.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

class Engine {
 public:
  Engine();
  /// Stops the loop and waits for the thread if it still runs.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  asio::io_context& ioService() { return ioService_; }

  /// Starts the one I/O thread. Until shutdown the loop keeps running even
  /// when it has nothing to do. Throws std::system_error when the thread
  /// cannot be created.
  void run();
  bool running() const { return thread_.joinable(); }

  /// Lets the loop run out: from here on it ends as soon as no work is left.
  /// Waits for the thread; when the loop has not run out within grace (a
  /// handler that keeps re-arming), it is stopped. Returns false then.
  bool shutdown(std::chrono::steady_clock::duration grace);
  /// Stops the loop at once, leaving pending handlers unrun, and waits for
  /// the thread.
  void stop();

 private:
  void loop();
  void join();

  asio::io_context ioService_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool loopEnded_ = false;
};
