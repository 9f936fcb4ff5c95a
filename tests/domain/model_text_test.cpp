#include "domain/model_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace d = quorvane::domain;

std::string Words(size_t chars) {
  std::string s;
  while (s.size() < chars) s += "word ";
  s.resize(chars);
  return s;
}

// The text the model is shown is cut past the prompt's length, never inside
// a run without blanks that may hold an address.
TEST(BodyForModel, CutsAtBlanksAndDropsRunsThatMayHoldAnAddress) {
  const size_t cut = d::PromptBodyChars + 1;
  const std::string head = Words(2500);  // ends in a blank, far before the cut
  const std::string run(6000, 'x');      // far longer than any address
  std::string han;                       // one run longer than the cut ever reads
  for (int i = 0; i < 100000; ++i) han += "\xE6\xBC\xA2";
  struct Case {
    const char* Name;
    std::string In;
    std::string Want;
  } cases[] = {
      {"short text", "hello there", "hello there"},
      {"cut moves to the next blank", Words(10000), Words(10000).substr(0, Words(10000).find(' ', cut))},
      {"a run ending soon after the cut is kept whole", head + run.substr(0, 2000) + " tail" + Words(5000),
       head + run.substr(0, 2000)},
      {"a long run with an at sign is dropped", head + "u?x=" + run + "&email=anna.svensson@corp.example" + run,
       head.substr(0, head.size() - 1)},
      {"a long run with a percent-encoded at sign", head + run + "anna%40corp.example" + run,
       head.substr(0, head.size() - 1)},
      {"a long run with a character reference", head + run + "anna&#64;corp.example" + run,
       head.substr(0, head.size() - 1)},
      {"a long run with a full-width at sign",
       head + run +
           "anna\xEF\xBC\xA0"
           "corp.example" +
           run,
       head.substr(0, head.size() - 1)},
      {"a long run with a small at sign",
       head + run +
           "anna\xEF\xB9\xAB"
           "corp.example" +
           run,
       head.substr(0, head.size() - 1)},
      {"a body that is one such run", "anna@corp.example" + run, ""},
      {"a long run without an at sign is cut where the prompt ends", head + run + run, (head + run).substr(0, cut)},
      {"so is one longer than what is read", han + "\n\xE6\xBC\xA2", han.substr(0, 3 * cut)},
      {"unless what is not read of it may spell an at sign", han + "anna@corp.example", ""},
      {"or may hide an address in letters or digits", han + "YW5uYUBjb3JwLmV4YW1wbGU", ""},
      {"or an at sign stands after its blanks", han + " \r\n @corp.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(d::BodyForModel(c.In), c.Want) << c.Name;
}

// Training stores the embedding of a sample's text and the classifier
// queries with the text of the mail it scores: one rule for both.
TEST(EmbeddingText, SubjectAndTheBodyTheModelIsShown) {
  d::Message m;
  m.Subject = "Offer";
  m.BodyText = Words(2500) + "u?x=" + std::string(6000, 'x') + "&email=anna.svensson@corp.example";
  m.BodyHTML = "<p>markup</p>";
  EXPECT_EQ(d::EmbeddingText(m), "Offer\n" + Words(2499));
  m.BodyText.clear();
  EXPECT_EQ(d::EmbeddingText(m), "Offer");  // markup is never embedded
  d::Message raw;
  raw.Raw = "  body as received\r\n";
  raw.RawIsText = true;
  EXPECT_EQ(d::EmbeddingText(raw), "body as received");
}

}  // namespace
