// A Windows host program that uses Velinor.dll as the stock-quote client
// does: LoadLibrary, the five functions resolved by name and by ordinal, a
// scripted session, FreeLibrary.
//
//   velinor_winhost [--dll PATH] [--port N] [--config PATH] [--seconds N | --commands]
//
// Without --commands it runs a fixed schedule: create, print the proxy port
// and the running-status record once a second for N seconds (default 5),
// create again (expected -1), close, print the port (expected 0), unload.
// With --commands it reads one command per line from standard input and
// answers each with one line, for a test that drives it:
//   create          CreateP2PClient with --port and --config; "create <rc>"
//   port            "port <n>"
//   status          "status <channels> <groupPeers> <peerDown> <serverDown>"
//   show            "show <rc>"
//   close           "closed"
//   free            FreeLibrary without closing the client first (a host
//                   that misbehaves); "freed". Later commands that would
//                   call the DLL answer "not loaded".
//   exit            end the process at once, without close or unload
//   window          "window none" or "window <visible 0|1> <caption>" of the
//                   detail window
//   tree            its tree items, "tree <depth> <text>" each, "tree end"
//   select N        selects the N-th tree item (depth first); "selected <text>"
//   rows            its list rows, "row <i> <label>\t<value>" each, "rows end"
//   shot PATH       writes a BMP picture of it; "shot <w> <h>" or "shot failed"
//   hide            sends it the close message; "hidden"
//   key esc|enter   presses Escape or Enter on its tree; "pressed"
//   quit            close, unload, exit
#include <windows.h>

#include <shellapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "DetailWindowProbe.h"
#include "Velinor.h"

namespace {

using CreateFn = int(__cdecl*)(unsigned short, const char*);
using CloseFn = void(__cdecl*)();
using StatusFn = RunningStatus*(__cdecl*)();
using ShowFn = int(__cdecl*)();
using PortFn = unsigned short(__cdecl*)();

struct Exports {
  CreateFn create = nullptr;
  CloseFn close = nullptr;
  StatusFn status = nullptr;
  ShowFn show = nullptr;
  PortFn port = nullptr;
};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Both ways must give the same address.
FARPROC resolve(HMODULE dll, const char* name, WORD ordinal, bool& ok) {
  const FARPROC byName = ::GetProcAddress(dll, name);
  const FARPROC byOrdinal = ::GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
  const bool same = byName && byName == byOrdinal;
  say("resolve %s ordinal=%u %s", name, static_cast<unsigned>(ordinal), same ? "same" : "MISMATCH");
  ok = ok && same;
  return byName;
}

template <typename Fn>
Fn as(FARPROC p) {
  Fn fn;
  static_assert(sizeof fn == sizeof p, "function pointers of one size");
  std::memcpy(&fn, &p, sizeof fn);
  return fn;
}

void printStatus(const Exports& e) {
  const RunningStatus* s = e.status();
  say("status %u %u %u %u", s->channelCount, s->groupPeersConnected, s->peerDownRate, s->serverDownRate);
}

// The DLL's path as given, in full: from the wide command line, since the
// narrow arguments lose what the ANSI code page cannot show.
std::wstring wideArgument(int index) {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::wstring out;
  if (args && index < count) out = args[index];
  ::LocalFree(args);
  return out;
}

std::wstring widenUtf8(const char* text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], n);
  out.resize(std::wcslen(out.c_str()));
  return out;
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--dll PATH] [--port N] [--config PATH] [--seconds N | --commands]\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring dllPath = L"Velinor.dll";
  unsigned port = 0;
  const char* config = nullptr;
  long seconds = 5;
  bool commands = false;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--dll") && hasValue) dllPath = wideArgument(++i);
    else if (!std::strcmp(argv[i], "--port") && hasValue) port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (!std::strcmp(argv[i], "--config") && hasValue) config = argv[++i];
    else if (!std::strcmp(argv[i], "--seconds") && hasValue) seconds = std::strtol(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--commands")) commands = true;
    else return usage(argv[0]);
  }

  HMODULE dll = ::LoadLibraryW(dllPath.c_str());
  if (!dll) {
    say("cannot load %ls (error %lu)", dllPath.c_str(), static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  bool ok = true;
  Exports e;
  e.create = as<CreateFn>(resolve(dll, "CreateP2PClient", 1, ok));
  e.close = as<CloseFn>(resolve(dll, "CloseP2PClient", 2, ok));
  e.status = as<StatusFn>(resolve(dll, "GetRunningStatus", 3, ok));
  e.show = as<ShowFn>(resolve(dll, "ShowDetailDlg", 4, ok));
  e.port = as<PortFn>(resolve(dll, "GetListenProt", 5, ok));
  if (!ok) {
    say("exports do not match");
    ::FreeLibrary(dll);
    return 1;
  }

  // What a host sees before it creates the client.
  e.close();
  say("before create: port %u show %d", static_cast<unsigned>(e.port()), e.show());
  printStatus(e);

  int rc = 0;
  if (commands) {
    DetailWindowProbe probe;
    char line[1024];
    while (std::fgets(line, sizeof line, stdin)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      if (!std::strcmp(line, "exit")) {
        say("exiting");
        std::exit(0);
      }
      if (!dll && std::strcmp(line, "quit")) {
        say("not loaded");
        continue;
      }
      if (!std::strcmp(line, "free")) {
        ::FreeLibrary(dll);
        dll = nullptr;
        say("freed");
      } else if (!std::strcmp(line, "create")) say("create %d", e.create(static_cast<unsigned short>(port), config));
      else if (!std::strcmp(line, "port")) say("port %u", static_cast<unsigned>(e.port()));
      else if (!std::strcmp(line, "status")) printStatus(e);
      else if (!std::strcmp(line, "show")) say("show %d", e.show());
      else if (!std::strcmp(line, "window")) say("%s", (probe.find(), probe.describe()).c_str());
      else if (!std::strcmp(line, "tree")) say("%s", (probe.find(), probe.tree()).c_str());
      else if (!std::strncmp(line, "select ", 7)) say("selected %s", (probe.find(), probe.select(std::atoi(line + 7))).c_str());
      else if (!std::strcmp(line, "rows")) say("%s", (probe.find(), probe.rows()).c_str());
      else if (!std::strncmp(line, "shot ", 5)) say("%s", (probe.find(), probe.shot(widenUtf8(line + 5))).c_str());
      else if (!std::strcmp(line, "key esc") || !std::strcmp(line, "key enter")) {
        probe.find();
        probe.press(line[4] == 'e' && line[5] == 's' ? VK_ESCAPE : VK_RETURN);
        say("pressed");
      } else if (!std::strcmp(line, "hide")) {
        probe.find();
        probe.close();
        say("hidden");
      }
      else if (!std::strcmp(line, "close")) {
        e.close();
        say("closed");
      } else if (!std::strcmp(line, "quit")) break;
      else say("unknown command %s", line);
    }
  } else {
    const int created = e.create(static_cast<unsigned short>(port), config);
    say("create %d", created);
    if (created != 0) rc = 1;
    say("port %u", static_cast<unsigned>(e.port()));
    for (long tick = 0; created == 0 && tick < seconds; ++tick) {
      ::Sleep(1000);
      printStatus(e);
    }
    const int again = e.create(static_cast<unsigned short>(port), config);
    say("create again %d", again);
    if (created == 0 && again != -1) rc = 1;
  }

  if (dll) {
    e.close();
    say("closed, port %u", static_cast<unsigned>(e.port()));
    ::FreeLibrary(dll);
  }
  say("unloaded");
  return rc;
}
