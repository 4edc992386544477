#include "engine/Engine.h"

#include <exception>

#include "log/Log.h"

Engine::Engine() = default;

Engine::~Engine() { stop(); }

void Engine::run() {
  keepRunning_.emplace(ioService_.get_executor());
  try {
    thread_ = std::thread([this]() { loop(); });
  } catch (...) {
    keepRunning_.reset();
    throw;
  }
}

void Engine::loop() {
  // A handler that throws must not end the thread (and with it the host
  // process): log and go on.
  for (;;) {
    try {
      ioService_.run();
      break;
    } catch (const std::exception& e) {
      LOG_FATAL("P2PController::run" << "\t" << e.what());
    } catch (...) {
      LOG_FATAL("P2PController::run" << "\t" << "unknow exception.");
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  loopEnded_ = true;
  ended_.notify_all();
}

bool Engine::shutdown(std::chrono::steady_clock::duration grace) {
  keepRunning_.reset();
  if (!thread_.joinable()) return true;
  bool ranOut = true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ranOut = ended_.wait_for(lock, grace, [this]() { return loopEnded_; });
  }
  if (!ranOut) ioService_.stop();
  join();
  return ranOut;
}

void Engine::stop() {
  keepRunning_.reset();
  ioService_.stop();
  join();
}

void Engine::join() {
  if (!thread_.joinable()) return;
  // Never from a handler of its own loop; were it so, the thread is let go
  // rather than waited for by itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}
