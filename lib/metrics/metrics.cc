/*
 * Keeps a process-wide registry of metric families and turns it into Prometheus text. Registration
 * hands each counter or histogram a range of slot numbers; threads add to those slots in their own
 * shards, and a scrape sums shards and sources into one array that rendering indexes by the same
 * numbers. Gauges and callback counters own no slots and are evaluated while rendering. Sources
 * and value callbacks run with the registry's mutex held, so they must not register a metric or
 * ask for totals, which would lock it again.
 */
#include "metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "flags.h"
#include "format.h"

namespace blacklist::metrics {

namespace {

// kCounterFrom: a counter read through a callback, like a gauge.
enum class Kind { kCounter, kHistogram, kGauge, kCounterFrom };

struct Series {
  std::string labels;
  uint32_t slot = 0;
  std::vector<double> bounds;     // histograms
  std::function<double()> value;  // gauges
};

struct Family {
  std::string name;
  std::string help;
  Kind kind;
  std::vector<Series> series;
};

struct Registry {
  std::mutex mutex;  // guards everything below; never taken by an increment
  std::vector<Family> families;
  std::vector<Shard*> shards;
  std::vector<std::function<void(std::span<uint64_t>)>> sources;
  uint32_t nextSlot = 0;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may count during exit
  return *r;
}

// Needs the registry's mutex held. A known name returns the existing family, and the help and kind
// passed this time are ignored. The reference lasts only until another family is added, since the
// vector may then move its elements.
Family& familyLocked(Registry& r, std::string_view name, std::string_view help, Kind kind) {
  for (Family& f : r.families)
    if (f.name == name) return f;
  r.families.push_back(Family{std::string(name), std::string(help), kind, {}});
  return r.families.back();
}

// The slot of the series (name, labels), taking `width` new slots the first time.
uint32_t seriesSlot(std::string_view name, std::string_view help, Kind kind,
                    std::string_view labels, uint32_t width, std::span<const double> bounds) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Family& f = familyLocked(r, name, help, kind);
  for (const Series& s : f.series)
    if (s.labels == labels) return s.slot;
  // Slots are handed out in order and not taken back, so a program that registers too many series
  // stops here instead of indexing past a shard. With 250 slots used, a histogram of 4 bounds
  // (width 6) still fits and one of 5 does not.
  if (r.nextSlot + width > kMaxSlots) {
    std::fprintf(stderr, "metrics: more than %zu slots\n", kMaxSlots);
    std::abort();
  }
  f.series.push_back(Series{std::string(labels), r.nextSlot, {bounds.begin(), bounds.end()}, {}});
  r.nextSlot += width;
  return f.series.back().slot;
}

// The totals of every slot: every thread's shard, then the sources.
std::vector<uint64_t> totalsLocked(Registry& r) {
  // The array has the full length whatever is registered, so any slot handed out can index it.
  // Threads go on counting during the sum, so it is not a snapshot of one instant across slots.
  std::vector<uint64_t> totals(kMaxSlots, 0);
  for (const Shard* s : r.shards)
    for (size_t i = 0; i < kMaxSlots; i++) totals[i] += s->v[i].load(std::memory_order_relaxed);
  for (auto& source : r.sources) source(totals);
  return totals;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[40];
  // 17 significant digits are enough to read the same double back.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Nanoseconds as exact decimal seconds ("0.002006"), with no binary rounding.
std::string seconds(uint64_t ns) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(ns / 1'000'000'000),
                static_cast<unsigned long long>(ns % 1'000'000'000));
  // 2006000 ns arrives as "0.002006000" and is cut to "0.002006". 10 s arrives as "10.000000000":
  // the point stops the loop before it reaches the zero of 10, and is then dropped itself.
  std::string out(buf);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

std::string withLabels(std::string_view name, std::string_view labels, std::string_view extra) {
  std::string out(name);
  if (labels.empty() && extra.empty()) return out;
  out += '{';
  out += labels;
  if (!labels.empty() && !extra.empty()) out += ',';
  out += extra;
  out += '}';
  return out;
}

}  // namespace

Shard* newShard() {
  Shard* s = new Shard;
  // The zeros are in place before the shard joins the registry, because a scrape may read it from
  // then on.
  for (auto& v : s->v) v.store(0, std::memory_order_relaxed);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.shards.push_back(s);
  return s;
}

Counter::Counter(std::string_view name, std::string_view help, std::string_view labels)
    : slot_(seriesSlot(name, help, Kind::kCounter, labels, 1, {})) {}

Histogram::Histogram(std::string_view name, std::string_view help,
                     std::span<const double> boundsSeconds, std::string_view labels) {
  // Bounds beyond kMaxBounds are dropped, and values above the last one kept count in the +Inf
  // bucket.
  count_ = std::min(boundsSeconds.size(), kMaxBounds);
  for (size_t i = 0; i < count_; i++)
    boundsNs_[i] = static_cast<uint64_t>(std::llround(boundsSeconds[i] * 1e9));
  // The two extra slots are the +Inf bucket and the sum, so 16 bounds take 18 slots.
  first_ = seriesSlot(name, help, Kind::kHistogram, labels, static_cast<uint32_t>(count_ + 2),
                      boundsSeconds.first(count_));
}

namespace {

void callback(Kind kind, std::string_view name, std::string_view help, std::string_view labels,
              std::function<double()> value) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Family& f = familyLocked(r, name, help, kind);
  // Registering the same name and labels again replaces the callback, so the latest one is shown
  // and no series appears twice.
  for (Series& s : f.series) {
    if (s.labels == labels) {
      s.value = std::move(value);
      return;
    }
  }
  f.series.push_back(Series{std::string(labels), 0, {}, std::move(value)});
}

}  // namespace

void gauge(std::string_view name, std::string_view help, std::string_view labels,
           std::function<double()> value) {
  callback(Kind::kGauge, name, help, labels, std::move(value));
}

void counterFrom(std::string_view name, std::string_view help, std::string_view labels,
                 std::function<double()> value) {
  callback(Kind::kCounterFrom, name, help, labels, std::move(value));
}

void addSource(std::function<void(std::span<uint64_t>)> source) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.sources.push_back(std::move(source));
}

uint64_t valueOf(const Counter& c) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return totalsLocked(r)[c.slot()];
}

std::vector<uint64_t> totals() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return totalsLocked(r);
}

// The totals are complete and the lock released before renderTotals takes it again; holding it
// across both calls would deadlock.
std::string render() { return renderTotals(metrics::totals()); }

std::string renderTotals(std::span<const uint64_t> totals) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::string out;
  out.reserve(4096);
  for (const Family& f : r.families) {
    // Indexed by the value of Kind, so the order must follow the enum.
    static constexpr const char* kTypes[] = {"counter", "histogram", "gauge", "counter"};
    out += format("# HELP %s %s\n# TYPE %s %s\n",
                  {f.name, f.help, f.name, kTypes[static_cast<int>(f.kind)]});
    for (const Series& s : f.series) {
      switch (f.kind) {
        case Kind::kCounter:
          out += withLabels(f.name, s.labels, {}) + ' ' + std::to_string(totals[s.slot]) + '\n';
          break;
        case Kind::kGauge:
        case Kind::kCounterFrom:
          out += withLabels(f.name, s.labels, {}) + ' ' + number(s.value ? s.value() : 0) + '\n';
          break;
        case Kind::kHistogram: {
          // A slot counts its own bucket alone, while the format wants running sums: slots of 3, 1
          // and 2 print as 3, 4 and 6. The _count line repeats the +Inf figure, so the two agree.
          uint64_t cumulative = 0;
          const std::string bucket = f.name + "_bucket";
          for (size_t i = 0; i < s.bounds.size(); i++) {
            char le[32];
            std::snprintf(le, sizeof le, "le=\"%g\"", s.bounds[i]);
            cumulative += totals[s.slot + i];
            out += withLabels(bucket, s.labels, le) + ' ' + std::to_string(cumulative) + '\n';
          }
          cumulative += totals[s.slot + s.bounds.size()];
          out +=
              withLabels(bucket, s.labels, "le=\"+Inf\"") + ' ' + std::to_string(cumulative) + '\n';
          const uint64_t sumNs = totals[s.slot + s.bounds.size() + 1];
          out += withLabels(f.name + "_sum", s.labels, {}) + ' ' + seconds(sumNs) + '\n';
          out +=
              withLabels(f.name + "_count", s.labels, {}) + ' ' + std::to_string(cumulative) + '\n';
          break;
        }
      }
    }
  }
  return out;
}

void registerBuildInfo() {
  gauge("blacklist_build_info", "The program's version; always 1.",
        format("version=\"%s\"", {kVersion}), [] { return 1.0; });
}

}  // namespace blacklist::metrics
