// What the host program needs from the system, for Linux and for Windows:
// loading the library, a TCP socket to the local proxy, the clock that the
// stream's publish times are read against, and the end of standard input.
// Everything else in the host program is the same on both.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace host {

#ifdef _WIN32

using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
inline bool startSockets() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
inline void stopSockets() { ::WSACleanup(); }
inline void shutdownSocket(Socket s) { ::shutdown(s, SD_BOTH); }
inline void closeSocket(Socket s) { ::closesocket(s); }
/// At most INT_MAX bytes at a time: Winsock counts in int.
inline int ioLength(std::size_t n) { return static_cast<int>(n > INT_MAX ? INT_MAX : n); }
inline long recvSome(Socket s, unsigned char* p, std::size_t n) {
  return ::recv(s, reinterpret_cast<char*>(p), ioLength(n), 0);
}
inline long sendSome(Socket s, const unsigned char* p, std::size_t n) {
  return ::send(s, reinterpret_cast<const char*>(p), ioLength(n), 0);
}

/// Microseconds of QueryPerformanceCounter, the clock behind the C++
/// runtime's steady_clock here, so a publisher on the same machine and
/// runtime stamps on the same scale. Under wine it follows the Linux
/// CLOCK_MONOTONIC_RAW, which drifts away from CLOCK_MONOTONIC (the Linux
/// publisher's clock) by the clock's slewing since boot.
inline uint64_t monotonicMicros() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  ::QueryPerformanceCounter(&c);
  const uint64_t ticks = static_cast<uint64_t>(c.QuadPart);
  return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}
/// Said once, before the run, where the delays are written.
const char* const kDelayClockNote =
    "delays on QueryPerformanceCounter: not comparable with publish times from a Linux CLOCK_MONOTONIC";

inline std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(std::strlen(out.c_str()));
  return out;
}
inline std::wstring wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
  out.resize(std::wcslen(out.c_str()));
  return out;
}

/// Argument i in UTF-8, from the wide command line: the narrow arguments
/// lose what the ANSI code page cannot show.
inline std::string argument(int i, char** argv) {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string out = args && i < count ? utf8(args[i]) : argv[i];
  ::LocalFree(args);
  return out;
}

/// Velinor.dll beside this program.
inline std::string defaultLibraryPath(const char*) {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
  std::wstring dir = n > 0 && n < sizeof self / sizeof self[0] ? std::wstring(self, n) : L".\\x";
  dir.resize(dir.find_last_of(L"\\/") == std::wstring::npos ? 0 : dir.find_last_of(L"\\/"));
  return utf8((dir.empty() ? L"." : dir).c_str()) + "\\Velinor.dll";
}

class Library {
 public:
  bool load(const std::string& path) {
    module_ = ::LoadLibraryW(wide(path).c_str());
    if (!module_) error_ = "error " + std::to_string(static_cast<unsigned long>(::GetLastError()));
    return module_ != nullptr;
  }
  template <typename Fn>
  Fn find(const char* name) const {
    const FARPROC p = ::GetProcAddress(module_, name);
    Fn fn;
    static_assert(sizeof fn == sizeof p, "function pointers of one size");
    std::memcpy(&fn, &p, sizeof fn);
    return fn;
  }
  void unload() {
    if (module_) ::FreeLibrary(module_);
    module_ = nullptr;
  }
  const std::string& error() const { return error_; }

 private:
  HMODULE module_ = nullptr;
  std::string error_;
};

/// Reads some of standard input; false at its end, on an error or when
/// there is none.
inline bool readInput(char* buf, std::size_t n) {
  DWORD got = 0;
  return ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(n), &got, nullptr) && got > 0;
}

#else

using Socket = int;
const Socket kNoSocket = -1;
inline bool startSockets() { return true; }
inline void stopSockets() {}
inline void shutdownSocket(Socket s) { ::shutdown(s, SHUT_RDWR); }
inline void closeSocket(Socket s) { ::close(s); }
inline long recvSome(Socket s, unsigned char* p, std::size_t n) { return ::recv(s, p, n, 0); }
inline long sendSome(Socket s, const unsigned char* p, std::size_t n) { return ::send(s, p, n, MSG_NOSIGNAL); }

/// Microseconds of CLOCK_MONOTONIC, the publisher's clock on this machine.
inline uint64_t monotonicMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}
/// Nothing to say: the publisher on this machine stamps on this clock.
const char* const kDelayClockNote = "";

inline std::string argument(int i, char** argv) { return argv[i]; }

/// The library as the build tree lays it out: ../dll/libVelinor.so.
inline std::string defaultLibraryPath(const char* argv0) {
  std::string self = argv0;
  const std::string::size_type slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/../dll/libVelinor.so";
}

class Library {
 public:
  bool load(const std::string& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) error_ = ::dlerror();
    return handle_ != nullptr;
  }
  template <typename Fn>
  Fn find(const char* name) const {
    void* const p = ::dlsym(handle_, name);
    Fn fn;
    static_assert(sizeof fn == sizeof p, "function pointers of one size");
    std::memcpy(&fn, &p, sizeof fn);
    return fn;
  }
  void unload() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
  }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

inline bool readInput(char* buf, std::size_t n) { return ::read(0, buf, n) > 0; }

#endif

/// Sets `stop` when standard input ends. The reader reads the handle
/// itself, not through stdio, so that it holds no lock that the exit would
/// wait for; it is left blocked in its read when the program ends first.
inline void stopAtEndOfInput(std::atomic<bool>& stop) {
  std::thread([&stop] {
    char buf[256];
    while (readInput(buf, sizeof buf)) {
    }
    stop = true;
  }).detach();
}

}  // namespace host
