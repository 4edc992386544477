// The user-interface thread on POSIX systems: a std::thread with a message
// queue of its own.
#include "CDetailUIThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {
struct Message {
  unsigned message;
  uintptr_t wParam;
  intptr_t lParam;
};
}  // namespace

// The mutex guards queue and ended, which the posting threads share with the user-interface
// thread.
struct CDetailUIThread::Impl {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Message> queue;
  bool ended = false;
  std::thread thread;
};

CDetailUIThread::CDetailUIThread() : impl_(new Impl), dialog_(std::make_shared<CDetailDlg>()) {}

CDetailUIThread::~CDetailUIThread() {
  // Not joinable when the thread never started or waitForEnd has joined it. Otherwise it must be
  // joined here, because destroying a joinable std::thread ends the process.
  if (impl_->thread.joinable()) {
    postThreadMessage(kQuitMessage, 0, 0);
    impl_->thread.join();
  }
}

std::unique_ptr<CDetailUIThread> CDetailUIThread::begin() {
  std::unique_ptr<CDetailUIThread> ui(new CDetailUIThread);
  // The object stays at this address when the unique_ptr is moved to the caller, so the thread can
  // keep the plain pointer.
  CDetailUIThread* self = ui.get();
  try {
    ui->impl_->thread = std::thread([self]() {
      self->initInstance();
      for (;;) {
        Message m;
        {
          std::unique_lock<std::mutex> lock(self->impl_->mutex);
          // The condition also covers a message posted before the wait began and a wake-up without
          // a message.
          self->impl_->ready.wait(lock, [self]() { return !self->impl_->queue.empty(); });
          m = self->impl_->queue.front();
          self->impl_->queue.pop_front();
        }
        if (m.message == kQuitMessage) break;
      }
      self->exitInstance();
      std::lock_guard<std::mutex> lock(self->impl_->mutex);
      // From here on postThreadMessage returns false instead of queueing for a loop that has
      // ended.
      self->impl_->ended = true;
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return ui;
}

bool CDetailUIThread::postThreadMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->ended) return false;
  impl_->queue.push_back(Message{message, wParam, lParam});
  impl_->ready.notify_one();
  return true;
}

// Posts no kQuitMessage itself, so it blocks until one posted elsewhere has ended the loop.
void CDetailUIThread::waitForEnd() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

