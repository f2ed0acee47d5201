#include "app/startup.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Paths in the log: quotes, backslashes and control characters escaped.
TEST(QuotedForLog, EscapesWhatWouldReadAmbiguously) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me/Clips", R"("/home/me/Clips")"},
      {"a \"b\" c\\d", R"("a \"b\" c\\d")"},
      {"line\nbreak", R"("line\nbreak")"},
      {std::string("tab\tdel\x7f"), R"("tab\u{9}del\u{7f}")"},
      {"Vidéos", R"("Vidéos")"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(startup::quoted_for_log(text), logged) << text;
}

}  // namespace
}  // namespace zentrel
