// The user-interface thread on Windows: a Win32 thread with a standard
// message loop that runs until WM_QUIT.
//
// The thread's handle is kept open by this object until it is destroyed, so
// waiting on it stays valid after the thread has ended (and its id cannot be
// reused meanwhile). While the object exists it also holds a reference to the
// library's own module: a host that unloads the library without closing the
// client then leaves it loaded instead of pulling the code from under the
// running threads.
#include "CDetailUIThread.h"

#include <windows.h>

#include <process.h>

#include "ModuleHandle.h"

struct CDetailUIThread::Impl {
  HANDLE thread = nullptr;
  unsigned threadId = 0;
  HANDLE started = nullptr;
  HMODULE moduleRef = nullptr;
};

namespace {

HMODULE referenceOwnModule() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&referenceOwnModule),
                            &module))
    return nullptr;
  return module;
}

}  // namespace

CDetailUIThread::CDetailUIThread() : impl_(new Impl), dialog_(std::make_shared<CDetailDlg>()) {}

CDetailUIThread::~CDetailUIThread() {
  if (impl_->thread) {
    if (::WaitForSingleObject(impl_->thread, 0) == WAIT_TIMEOUT) {
      postThreadMessage(kQuitMessage, 0, 0);
      ::WaitForSingleObject(impl_->thread, INFINITE);
    }
    ::CloseHandle(impl_->thread);
  }
  if (impl_->started) ::CloseHandle(impl_->started);
  if (impl_->moduleRef) ::FreeLibrary(impl_->moduleRef);
}

std::unique_ptr<CDetailUIThread> CDetailUIThread::begin() {
  std::unique_ptr<CDetailUIThread> ui(new CDetailUIThread);
  Impl& impl = *ui->impl_;
  impl.started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl.started) return nullptr;
  impl.moduleRef = referenceOwnModule();

  // A local class shares the member function's access to the thread object.
  struct Runner {
    static unsigned __stdcall run(void* arg) {
      CDetailUIThread* self = static_cast<CDetailUIThread*>(arg);
      MSG msg;
      // The first call of a message function creates the thread's queue;
      // PostThreadMessage fails until it exists.
      ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      self->initInstance();
      ::SetEvent(self->impl_->started);
      for (;;) {
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;  // WM_QUIT, or the queue is unusable
        if (self->dialog_->preTranslateMessage(&msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      return static_cast<unsigned>(self->exitInstance());
    }
  };
  // Normal priority, default stack size, running at once, default security.
  const uintptr_t handle = ::_beginthreadex(nullptr, 0, &Runner::run, ui.get(), 0, &impl.threadId);
  if (handle == 0) return nullptr;
  impl.thread = reinterpret_cast<HANDLE>(handle);
  // Until the queue exists a posted quit would be lost; a thread that ends
  // before it signals is not waited for in vain.
  const HANDLE waitFor[2] = {impl.started, impl.thread};
  ::WaitForMultipleObjects(2, waitFor, FALSE, INFINITE);
  return ui;
}

bool CDetailUIThread::postThreadMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
  if (!impl_->thread) return false;
  return ::PostThreadMessageW(impl_->threadId, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)) != 0;
}

void CDetailUIThread::waitForEnd() {
  if (impl_->thread) ::WaitForSingleObject(impl_->thread, INFINITE);
}
