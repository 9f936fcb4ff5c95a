#pragma once
// The message file parser of the classify command: the bytes of one whole
// message into the shared Message record.

#include <string>
#include <string_view>
#include <vector>

#include "domain/domain.hpp"
#include "mime/adapter.hpp"

namespace quorvane::mime {

// Never fails: bytes the MIME layer cannot read become a record holding the
// raw text as its body, the URLs found in it, an empty header map and Raw. A
// message past the MIME layer's limits is reported to limits, when given.
domain::Message Parse(std::string_view raw, const domain::Envelope& env, LimitReport* limits = nullptr);

// spf, dkim and dmarc results from Authentication-Results values; the first
// result of each method across all values wins.
domain::AuthResults ParseAuthResults(const std::vector<std::string>& values);

// Top-level header fields by canonical name, values in order of appearance.
domain::HeaderMap CollectHeaders(const MimeMessage& m);

// Fills the fields both parsers take alike from a parsed message: headers,
// the first Subject, the bodies and the attachments. Returns the
// Authentication-Results values, which each parser reads its own way.
std::vector<std::string> FillFromMime(MimeMessage parsed, domain::Message& msg);

// Every innermost parenthesised comment replaced by one blank (one pass).
std::string StripComments(std::string_view value);

// URLs of the text and HTML bodies: trimmed, with a host, distinct, byte order.
std::vector<std::string> ExtractUrLs(std::string_view text, std::string_view html);

// Whether a candidate parses as an absolute URL with a non-empty host.
bool UrlHasHost(std::string_view candidate);

// Whether a candidate parses as an absolute URL; the host may be empty
// unless require_host.
bool UrlParses(std::string_view candidate, bool require_host);

// The URL passes over the text and HTML bodies with the characters of
// trim_right cut from each candidate's end: distinct, in byte order.
std::vector<std::string> ExtractURLsWith(std::string_view text, std::string_view html, std::string_view trim_right,
                                         bool require_host);

}  // namespace quorvane::mime
