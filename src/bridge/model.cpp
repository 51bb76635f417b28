/*
 * Decodes the configuration text strictly and returns the decoder's error unchanged.
 */
#include "bridge/model.h"

namespace bridge::model {

base::Error DecodeConfig(std::string_view text, Config& out) {
  return json::Decode(text, out, json::Mode::kStrict);
}

}  // namespace bridge::model
