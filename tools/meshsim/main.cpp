// velinor_meshsim: the mesh server simulator as a program. See README.md.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "MeshSim.h"

namespace {

void usage() {
  std::cerr << "usage: velinor_meshsim [--listen ADDR:PORT] [--scenario FILE] [--set LINE]...\n"
               "                       [--record FILE] [--hex-limit N] [--duration SECONDS] [--no-stdin]\n"
               "                       [--any-address]\n"
               "  --listen    loopback address and port to listen on (default 127.0.0.1:0, a free port)\n"
               "  --any-address  allow a --listen address that is not loopback; only inside a network\n"
               "              namespace made for it (tools/meshlab), never on a machine's own interfaces\n"
               "  --scenario  scenario file (format in tools/meshsim/README.md)\n"
               "  --set       one scenario line, applied after the file's (repeatable), e.g.\n"
               "              --set 'peerlist full' --set 'route 0 0x10000000' --set 'stream 100 size 64 every 10'\n"
               "              --set 'sequenced 200 size 64 fanout 2' (one shared sequenced stream)\n"
               "  --record    write the records to FILE instead of standard output\n"
               "  --hex-limit body bytes shown per record (default 256)\n"
               "  --duration  stop after SECONDS (default: run until SIGINT/SIGTERM or 'quit')\n"
               "  --no-stdin  do not read commands from standard input\n";
}

// Splits at the last colon so that a bracketed IPv6 address keeps its own: "[::1]:9000" gives host
// "::1" and port 9000. The host must be a numeric address, since make_address looks up no names.
// out is written only on success, so a failure leaves the caller's value alone.
bool parseEndpoint(const std::string& text, asio::ip::tcp::endpoint& out) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::error_code ec;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return false;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  // end still at the first character means no digits, and a character left at end means trailing
  // text, so ":", ":80x" and ":65536" all fail. Port 0 passes and asks for a free port.
  if (end == text.c_str() + colon + 1 || *end != '\0' || port > 65535) return false;
  out = asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  asio::ip::tcp::endpoint listenAt(asio::ip::address_v4::loopback(), 0);
  std::string scenarioPath, recordPath, setLines;
  std::size_t hexLimit = 256;
  long duration = 0;
  bool readStdin = true;
  bool anyAddress = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches no branch below and ends in the usage
    // text with exit code 2.
    const bool hasValue = i + 1 < argc;
    if (arg == "--listen" && hasValue) {
      if (!parseEndpoint(argv[++i], listenAt)) {
        std::cerr << "velinor_meshsim: bad endpoint '" << argv[i] << "'\n";
        return 2;
      }
    } else if (arg == "--scenario" && hasValue) {
      scenarioPath = argv[++i];
    } else if (arg == "--set" && hasValue) {
      // One line per --set, in command-line order, so that the scenario parser can read them all
      // as if they were a small file.
      setLines += argv[++i];
      setLines += '\n';
    } else if (arg == "--record" && hasValue) {
      recordPath = argv[++i];
    } else if (arg == "--hex-limit" && hasValue) {
      hexLimit = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--duration" && hasValue) {
      duration = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--no-stdin") {
      readStdin = false;
    } else if (arg == "--any-address") {
      anyAddress = true;
    } else {
      usage();
      return 2;
    }
  }

  meshsim::Scenario scenario;
  if (!scenarioPath.empty()) {
    std::ifstream in(scenarioPath);
    std::string error;
    if (!in) {
      std::cerr << "velinor_meshsim: cannot read " << scenarioPath << "\n";
      return 2;
    }
    if (!meshsim::parseScenario(in, scenario, error)) {
      std::cerr << "velinor_meshsim: " << scenarioPath << ": " << error << "\n";
      return 2;
    }
  }
  if (!setLines.empty()) {
    // Line numbers count the --set options.
    std::istringstream in(setLines);
    std::string error;
    // Parses into the object the file has already filled, so these lines come on top of it.
    if (!meshsim::parseScenario(in, scenario, error)) {
      std::cerr << "velinor_meshsim: --set: " << error << "\n";
      return 2;
    }
  }

  std::ofstream recordFile;
  // The record callback and shutdown keep this raw pointer, so its target must live until
  // io->run() returns; recordFile is declared in main's scope for that.
  std::ostream* records = &std::cout;
  if (!recordPath.empty()) {
    recordFile.open(recordPath, std::ios::out | std::ios::trunc);
    if (!recordFile) {
      std::cerr << "velinor_meshsim: cannot write " << recordPath << "\n";
      return 2;
    }
    records = &recordFile;
  }

  // Shared with the stdin reader, which may outlive main's scope by the time
  // the process ends; it only posts.
  auto io = std::make_shared<asio::io_context>();
  // Read now because the next line moves scenario away, and shutdown still needs the answer.
  const bool sequenced = scenario.sequenced.enabled;
  auto sim = std::make_shared<meshsim::MeshSim>(*io, std::move(scenario));
  sim->keepRecords_ = false;
  sim->anyAddress_ = anyAddress;
  // std::endl flushes after each record, so someone following the file or a pipe sees it at once.
  sim->onRecord_ = [records, hexLimit](const meshsim::Record& r) {
    *records << meshsim::formatRecord(r, hexLimit) << std::endl;
  };
  // From here a failure returns 1; bad arguments and unusable files returned 2. anyAddress_ is set
  // before this call, which can refuse an address with access_denied.
  const std::error_code ec = sim->listen(listenAt);
  if (ec) {
    std::cerr << "velinor_meshsim: cannot listen on " << listenAt << ": "
              << (ec == asio::error::access_denied ? "loopback addresses only (--any-address lifts that)" : ec.message()) << "\n";
    return 1;
  }
  // Prints the endpoint in use, not listenAt, whose port may be 0. It is flushed so that a waiting
  // parent process can read the port, and goes to standard output even with --record.
  std::cout << "listening " << sim->endpoint() << std::endl;

  // The signal, the deadline and "quit" all end here, as handlers on the thread in io->run().
  // Statistics are taken before the simulator stops. io->stop() lets no further handler start, so
  // a second trigger cannot print the summary again.
  auto shutdown = [io, sim, records, sequenced]() {
    if (sequenced) {
      // What the sequenced stream cost the server, once, at the end.
      const meshsim::StreamStats s = sim->streamStats();
      *records << "stream published=" << s.published << " bytes-sent=" << s.bytesSent << " data-bytes=" << s.dataBytes
               << " repair-bytes=" << s.repairBytes << "\n";
      // std::hex stays in force on the stream until std::dec undoes it: a client of 16 prints as
      // 0x10, and a start-seq of 16 must still print as 16.
      for (const meshsim::StreamClient& c : s.clients)
        *records << "stream-client link=" << c.link << " client=0x" << std::hex << c.client << std::dec
                 << " start-seq=" << c.startSeq << " first=" << c.firstCounter << " direct=" << c.direct
                 << " repair-requests=" << c.repairRequests << " repairs=" << c.repairsSent
                 << " gone=" << c.repairsGone << "\n";
      records->flush();
    }
    sim->stop();
    io->stop();
  };
  asio::signal_set signals(*io, SIGINT, SIGTERM);
  signals.async_wait([shutdown](const std::error_code& e, int) {
    if (!e) shutdown();
  });
  // Declared outside the if because destroying a timer cancels its wait. A duration of 0 or less
  // leaves it unarmed, and the program runs until a signal or "quit".
  asio::steady_timer deadline(*io);
  if (duration > 0) {
    deadline.expires_after(std::chrono::seconds(duration));
    deadline.async_wait([shutdown](const std::error_code& e) {
      if (!e) shutdown();
    });
  }

  if (readStdin) {
    // Commands: "[@LINK] ACTIONS", "start" (the sequenced stream's rate, now)
    // or "quit". End of input leaves the simulator running.
    std::thread([io, sim, shutdown]() {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty() || line[0] == '#') continue;
        // getline blocks, so reading has its own thread, but each command is copied and posted to
        // the io_context. Commands thus run on the same thread as the simulator's other handlers,
        // in the order typed, and need no lock.
        asio::post(*io, [sim, shutdown, line]() {
          std::string text = line;
          uint32_t link = 0;
          if (text == "quit") {
            shutdown();
            return;
          }
          if (text == "start") {
            sim->startPublishing();
            return;
          }
          // "@3 ACTIONS" gives link 3 and the text "ACTIONS"; without the prefix link stays 0.
          // "@3" alone leaves an empty text for parseActions.
          if (!text.empty() && text[0] == '@') {
            const std::size_t space = text.find(' ');
            link = static_cast<uint32_t>(std::strtoul(text.c_str() + 1, nullptr, 10));
            text = space == std::string::npos ? std::string() : text.substr(space + 1);
          }
          std::vector<meshsim::Action> actions;
          std::string error;
          // A command that does not parse is reported and none of its actions run; the simulator
          // carries on.
          if (!meshsim::parseActions(text, actions, error))
            std::cerr << "velinor_meshsim: " << error << "\n";
          else
            sim->run(link, actions);
        });
      }
    }).detach();
  }

  // The handlers set up above run here, on the main thread, until shutdown stops the context.
  io->run();
  // std::_Exit runs no destructors and flushes no streams, so whatever is still buffered has to be
  // written out first.
  std::cout.flush();
  recordFile.flush();
  // The stdin reader may still be blocked in a read: leave without joining it.
  std::_Exit(0);
}
