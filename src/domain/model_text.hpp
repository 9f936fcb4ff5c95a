#pragma once
// The text of a message that the language model and the embedding service
// are shown, made one way in training and on the mail path.

#include <string>
#include <string_view>

#include "domain/domain.hpp"

namespace quorvane::domain {

// The text body cut one character past what the prompt shows, so that the
// prompt still says it was cut. A text that needs no cut comes back as it
// is; one that does is read as a reader sees it (ReaderText) and cut where
// no address in any spelling the pseudonymizer knows is cut in two (see
// CutOutsidePieces), so that no part of one is left where it cannot be
// recognised.
std::string BodyForModel(std::string_view text);

// The text a message is embedded by: the subject, a line feed and the text
// body as BodyForModel cuts it, trimmed; the subject alone when there is no
// text body (an HTML body is never embedded as markup). Training stores the
// pseudonymized text of a spam sample, and the classifier queries with the
// same text of the mail it scores.
std::string EmbeddingText(const Message& msg);

}  // namespace quorvane::domain
