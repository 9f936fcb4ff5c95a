#pragma once
// Process statistics read from /proc on each collection, under the usual
// process_* names: CPU time, open and maximum file descriptors, virtual and
// resident memory, start time.

#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace quorvane::metrics {

class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace quorvane::metrics
