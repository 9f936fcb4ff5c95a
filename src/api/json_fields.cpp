// Request bodies: a JSON object decoded into named fields.
#include "api/conventions.hpp"

namespace quorvane::api {

namespace {

// A client's body names only declared keys, and its errors speak of records
// and fields.
constexpr base::JsonRules RequestBody{
    .RefuseUnknownKeys = true,
    .Wording = base::JsonRules::Words::Decoder,
    .Whole = "a record",
    .WholeWant = "",
    .SyntaxPrefix = "api: decode body: ",
    .TagSyntaxErrors = true,
};

}  // namespace

base::Status DecodeJSONFields(const http::Request& req, const JSONFields& fields) {
  if (!HasJSONContentType(req)) return base::Fail("api: content-type must be application/json");
  // Only what fits under the cap is read: a first value that does not end
  // inside it is incomplete.
  return base::ReadJson(std::string_view(req.Body).substr(0, MaxBodyBytes), fields, RequestBody);
}

}  // namespace quorvane::api
