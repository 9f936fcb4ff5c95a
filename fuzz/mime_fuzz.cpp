// Feeds arbitrary bytes to the message file parser (and so to the MIME
// adapter): it must return a record for every input, never crash or hang,
// and keep what it returns within the parser's limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mime/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  quorvane::domain::Message m = quorvane::mime::Parse(raw, {});
  if (m.Raw != raw) std::abort();
  for (size_t i = 1; i < m.URLs.size(); ++i) {
    if (!(m.URLs[i - 1] < m.URLs[i])) std::abort();  // sorted and distinct
  }
  for (const auto& a : m.Attachments) {
    if (a.Size < 0) std::abort();
  }
  if (m.Attachments.size() > quorvane::mime::MaxParts) std::abort();
  size_t fields = 0;
  for (const auto& [name, values] : m.Headers) fields += values.size();
  // Past the field limits the message's header adds its structural fields
  // and the field that carries the text of the others.
  if (fields > quorvane::mime::MaxHeaderFields + quorvane::mime::MaxBlockFieldsPastLimits) std::abort();
  return 0;
}
