// Answers of the alarm platform: one answer is decoded leniently as each of its records (device
// list, channel list, channel state), printed as the client logs them, and a channel state answer
// is handled as a polling run does, against a registry that knows the platform's devices.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bridge/model.h"
#include "harness.h"

namespace {

template <class T>
T decodeAndPrint(std::string_view text) {
  T record;
  (void)bridge::model::DecodeLenient(text, record);
  const std::string printed = base::json::SprintV(record);
  std::string out;
  if (base::json::Append(out, record)) fuzzing::RequireJson(out);
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& h = fuzzing::DriverHarness::Get();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)decodeAndPrint<bridge::model::GetAllDevice>(text);
  (void)decodeAndPrint<bridge::model::GetAllChn>(text);
  (void)decodeAndPrint<bridge::model::ChnStatus>(text);
  h.driver().handleChnInfos(decodeAndPrint<bridge::model::GetChnInfoById>(text));
  return 0;
}
