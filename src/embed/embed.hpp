#pragma once
// Embedding providers: texts to vectors over one HTTP request to an embedding
// service. "local" and "remote-gpu" speak the site service's format, "vendor"
// the outside party's format and is the only one that reports egress.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "ports/ports.hpp"

namespace quorvane::embed {

using config::EmbedConfig;

// Builds the provider named by cfg.Provider ("local" when empty). The API key
// is dropped for "local". No request is made and the endpoint is not checked.
base::Result<std::shared_ptr<ports::EmbeddingProvider>> New(std::string api_key, const EmbedConfig& cfg);

// The bodies of error answers as they appear in error texts: trimmed, line
// feeds turned into blanks, cut at 256 bytes (on a character boundary) with
// "..." appended.
inline constexpr size_t SnippetBytes = 256;
std::string Snippet(std::string_view body);

// The wire formats, exposed for tests.
std::string EncodeServiceRequest(const std::vector<std::string>& texts, const std::string& model);
std::string EncodeVendorRequest(const std::vector<std::string>& texts, const std::string& model);
base::Result<std::vector<std::vector<float>>> DecodeServiceResponse(std::string_view body);
base::Result<std::vector<std::vector<float>>> DecodeVendorResponse(std::string_view body);

}  // namespace quorvane::embed
