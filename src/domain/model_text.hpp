#pragma once
// The text of a message that the language model and the embedding service
// are shown, made one way in training and on the mail path.

#include <string>
#include <string_view>

#include "domain/domain.hpp"

namespace quorvane::domain {

// The text body cut one character past what the prompt shows, so that the
// prompt still says it was cut. The cut moves forward to the next blank
// nearby, so that no address is cut in two and half of it left where the
// pseudonymizer cannot recognise it; a run without blanks that goes on far
// past the cut and may hold an address (an at sign in any spelling) is
// dropped whole instead.
std::string_view BodyForModel(std::string_view text);

// The text a message is embedded by: the subject, a line feed and the text
// body as BodyForModel cuts it, trimmed; the subject alone when there is no
// text body (an HTML body is never embedded as markup). Training stores the
// pseudonymized text of a spam sample, and the classifier queries with the
// same text of the mail it scores.
std::string EmbeddingText(const Message& msg);

}  // namespace quorvane::domain
