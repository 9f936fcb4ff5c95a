#pragma once
// Where an address stands in a text, in every spelling the pseudonymizer
// knows, and what of the links in it may be shown. One rule for the
// pseudonymizer, which replaces what it finds, and for the cut of the text a
// language model and an embedding service are shown, which never falls
// inside an address.
//
// The rule: an at sign in any spelling (as written, percent-encoded once or
// more, "[at]", "(at)", " at " between words) stands for an address when a
// local part comes before it and a domain after it. The local part is all
// that is glued to the at sign, back to a blank or to a character no local
// part holds ("<", ">", ",", ";", ":"; inside a link also "/", "?", "#",
// "&"), and it reaches over blanks only inside a quoted string or a comment,
// or where a dot is spelled out ("anna dot svensson"). Blanks, line breaks
// and markup tags may stand beside the at sign when a domain name follows.
// So nothing of a local part is left beside what is replaced, however it is
// spelled or split. A link's query and fragment are never shown; its scheme,
// host and path are, their addresses replaced like any other. A run of
// Base64 (either alphabet) that decodes to text holding an address is
// replaced by that address.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::domain {

// One address found in a text.
struct FoundAddress {
  // Its plain spelling, the one its pseudonym is kept under: the local part
  // (comments, blanks and spelled-out dots gone; percent-encoding decoded
  // when the at sign was encoded), "@" and the domain (dotted); the local
  // part and "@" alone when no domain follows.
  std::string Plain;
  // What its pseudonymized form shows after the token: the at sign ("@", or
  // the percent-encoded at sign as written in a link) and the domain as
  // written (with plain dots when it was spelled out). Domain is empty when
  // the form is the bare token.
  std::string At;
  std::string Domain;
};

// A stretch of a text that does not leave as it is written.
struct TextPiece {
  size_t Begin = 0;
  size_t End = 0;
  // The addresses it holds, shown as their pseudonymized forms; none: the
  // stretch is dropped (a link's query or fragment).
  std::vector<FoundAddress> Addresses;
};

// How far a piece reaches from one blank across other blanks, in bytes: a
// text cut at a blank further than this from its end is cut outside every
// piece of the whole text.
inline constexpr size_t AddressReach = 2048;

// The pieces of a text (as domain::ReaderText gives it), in order and
// without overlap. Linear in the text's length.
std::vector<TextPiece> FindPieces(std::string_view text);

// Where to cut text (as domain::ReaderText gives it) near byte at, so that
// no piece of it is cut: at the first blank from at on within a short reach,
// or at at itself when the run without blanks there holds no piece, or else
// at the last such place before at. more_follows says the text is itself a
// cut part of a longer one, whose last AddressReach bytes are then never
// kept. Returns a byte offset at a character boundary.
size_t CutOutsidePieces(std::string_view text, size_t at, bool more_follows);

}  // namespace quorvane::domain
