#pragma once
// ResultMark: what one result message carried of the rows it was built from, kept until the IS
// answers it. The answer is recorded only while the rows still hold these values, so a section
// edited while its result was out keeps its state ('Changed') and the new text goes out next.

#include <optional>
#include <string>

struct ResultMark {
  std::string reportId;
  std::string sectionId;                  // empty: the report header alone
  std::optional<std::string> text;        // the section text sent (NULL kept as NULL)
  std::optional<std::string> lastChange;  // the section's lastchange, or the report's for a header
  std::optional<std::string> status;      // the report status a header result carried
};
