/*
 * Reads the process's CPU time, file descriptors, memory and start time from /proc and getrlimit
 * each time a collection runs, and turns each value into a single-sample metric family. ReadStat,
 * BootTime and OpenFds each return nullopt when their source cannot be read or parsed, and Collect
 * then leaves out the metrics that depend on it, so a scrape gets whatever subset could be
 * gathered. Raw kernel units are converted in Collect: clock ticks become seconds through
 * _SC_CLK_TCK, and resident pages become bytes through _SC_PAGESIZE.
 */
#include "metrics/process_collector.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quorvane::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Builds a family holding one sample with no labels; any type other than Counter stores its value
// in the gauge field.
MetricFamily One(const char* name, const char* help, MetricType type, double value) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(m);
  return f;
}

// Utime, Stime and Starttime hold clock ticks, Rss holds pages and Vsize holds bytes, as read from
// the stat line.
struct Stat {
  double Utime = 0, Stime = 0, Starttime = 0, Vsize = 0, Rss = 0;
};

// /proc/self/stat: the command name sits in parentheses and may hold blanks,
// so fields are counted from the last ')'.
std::optional<Stat> ReadStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string tok;
  Stat s;
  // The first token after the last ')' is the third field, so the count starts at 3; reading stops
  // at field 24, and a line that ends before it yields nullopt.
  for (int field = 3; fields >> tok; ++field) {
    switch (field) {
      case 14: s.Utime = std::strtod(tok.c_str(), nullptr); break;
      case 15: s.Stime = std::strtod(tok.c_str(), nullptr); break;
      case 22: s.Starttime = std::strtod(tok.c_str(), nullptr); break;
      case 23: s.Vsize = std::strtod(tok.c_str(), nullptr); break;
      case 24: s.Rss = std::strtod(tok.c_str(), nullptr); return s;
      default: break;
    }
  }
  return std::nullopt;
}

std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  // Each line of /proc/stat starts with a keyword; lines with other keywords are skipped up to
  // their newline.
  while (in >> key) {
    if (key == "btime") {
      double v = 0;
      if (in >> v) return v;
      return std::nullopt;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  double n = 0;
  while (auto* e = readdir(d)) {
    // The leading-dot test drops the "." and ".." entries.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the descriptor of the listing itself
}

// An unlimited limit is reported as a fixed very large value rather than as the converted
// RLIM_INFINITY.
double LimitValue(rlim_t v) {
  return v == RLIM_INFINITY ? 18446744073709551615.0 : static_cast<double>(v);
}

}  // namespace

std::vector<MetricFamily> ProcessCollector::Collect() const {
  std::vector<MetricFamily> out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto st = ReadStat();
  // sysconf returns -1 on failure, so the ticks > 0 test also keeps a division by zero or by a
  // negative number out of the result.
  if (st && ticks > 0) {
    out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                      MetricType::Counter, (st->Utime + st->Stime) / ticks));
  }
  if (auto n = OpenFds())
    out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *n));
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
    out.push_back(
        One("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, LimitValue(rl.rlim_cur)));
  if (st) {
    out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, st->Vsize));
    if (getrlimit(RLIMIT_AS, &rl) == 0)
      out.push_back(One("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                        MetricType::Gauge, LimitValue(rl.rlim_cur)));
    out.push_back(
        One("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, st->Rss * page));
    // Starttime counts ticks since boot, so adding the boot time gives epoch seconds: a btime of
    // 1000 and a Starttime of 500 at 100 ticks per second give 1005.
    if (auto bt = BootTime(); bt && ticks > 0)
      out.push_back(One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        MetricType::Gauge, *bt + st->Starttime / ticks));
  }
  return out;
}

}  // namespace quorvane::metrics
