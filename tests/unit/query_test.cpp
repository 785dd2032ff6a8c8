/*
 * Checks the exact text that encode_query builds from a set of parameters, with one table of
 * inputs and outputs walked by a single loop.
 */
#include "net/query.hpp"

#include <gtest/gtest.h>

namespace duskmire::net {
namespace {

TEST(QueryEncoding, SortsKeysAndEscapesByteByByte) {
  struct Row {
    const char* name;
    QueryParameters parameters;
    const char* query;
  };
  // Escaping works on bytes, not characters: C3 8D, one accented letter, becomes %C3%8D. A space
  // becomes +, so a literal plus has to turn into %2B to stay distinct.
  const Row rows[] = {
      {"accented name", {{"name", "Mago \xC3\x8Dgneo"}, {"gift_id", "7"}}, "gift_id=7&name=Mago+%C3%8Dgneo"},
      {"reserved characters and an empty value", {{"name", "a&b=c"}, {"gift_id", ""}}, "gift_id=&name=a%26b%3Dc"},
      {"star escaped, tilde and dot kept", {{"name", "x*y~z.w"}, {"gift_id", "1"}}, "gift_id=1&name=x%2Ay~z.w"},
      {"plus escaped", {{"name", "Sir+Knight"}, {"gift_id", "1"}}, "gift_id=1&name=Sir%2BKnight"},
      {"unreserved kept", {{"k", "AZaz09-._~"}}, "k=AZaz09-._~"},
      {"controls, slash, percent and high bytes", {{"k", "\t/%?#\x7F\xFF"}}, "k=%09%2F%25%3F%23%7F%FF"},
      {"byte order of keys", {{"b", "2"}, {"B", "1"}, {"a", "3"}}, "B=1&a=3&b=2"},
      {"empty values", {{"name", ""}, {"gift_id", ""}}, "gift_id=&name="},
      {"no parameters", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encode_query(row.parameters), row.query);
  }
}

}  // namespace
}  // namespace duskmire::net
