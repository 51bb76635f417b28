#pragma once
// A polling answer of the alarm platform for one channel, as the bridge's tests build it.

#include <string>
#include <utility>
#include <vector>

#include "bridge/model.h"

namespace bridge::testing {

inline model::GetChnInfoById Answer(const std::string& dev, const std::string& chn,
                                    std::vector<model::ChnStatus> status) {
  model::GetChnInfoById m;
  m.Devuniquecode = dev;
  m.Chnuniquecode = "code-" + chn;
  m.Chnname = chn;
  m.Status = std::move(status);
  return m;
}

}  // namespace bridge::testing
