// The metrics as the library's own steps compute them.
//
// A step measures every group of every segment, and a segment's validation rows may hold none of a
// group. The public accuracy of no rows is NaN with numpy's notices ("Mean of empty slice", then an
// invalid division); a step wants the same NaN without them, since a caller who turns warnings into
// errors would otherwise lose the segment. While a QuietEmptyGroups is alive on a thread, the metrics
// called on that thread give the NaN of an empty group without the notices; everything else is as
// the public functions give it.
#pragma once

namespace vexo::metrics {

class QuietEmptyGroups {
 public:
  QuietEmptyGroups();
  ~QuietEmptyGroups();
  QuietEmptyGroups(const QuietEmptyGroups&) = delete;
  QuietEmptyGroups& operator=(const QuietEmptyGroups&) = delete;

 private:
  bool was_quiet_;
};

}  // namespace vexo::metrics
