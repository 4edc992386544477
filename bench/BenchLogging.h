#pragma once
// The benchmarks' logging: the root logger at the given level, writing to
// the null device, so that the figures include deciding whether to log
// (and formatting the lines a level lets through) but no output.
#include <cstdio>
#include <fstream>
#include <string>

#include "log/Log.h"

inline void benchLogging(const char* level) {
  const std::string path = "velinor_bench_logging.properties";
  {
    std::ofstream out(path, std::ios::trunc);
    out << "log4j.rootLogger=" << level << ", null\n"
        << "log4j.appender.null=org.apache.log4j.FileAppender\n"
        << "log4j.appender.null.File=/dev/null\n"
        << "log4j.appender.null.layout=org.apache.log4j.PatternLayout\n"
        << "log4j.appender.null.layout.ConversionPattern=%d %-5p %m%n\n";
  }
  vlog::configure(path.c_str());
  std::remove(path.c_str());
}
