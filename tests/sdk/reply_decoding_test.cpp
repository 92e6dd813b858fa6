/*
 * Feeds reply bodies as text to the four decoders and compares the record and the error that come
 * back, with no network in between. Each decode function returns a pair of reply and optional
 * Error. The first table runs one bad body through all four; after that the rules part. List
 * members match in whatever letter case and may be null, while a token reply must have the members
 * it needs, exactly named and of the right type. Label lists also go through LabelListDecoder,
 * which takes the body in parts by write and gives its result on finish.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sdk/replies.hpp"
#include "support/table_rows.hpp"

namespace sdk {
namespace {

using testing::ElementsAre;

// ---- Texts of the decoder, shared by every reply kind --------------------------------------

struct DecoderErrorCase {
  // Bodies that fail as JSON before their members matter, which is why one expected text can serve
  // all four decoders.
  std::string body;
  std::string text;
};

void PrintTo(const DecoderErrorCase& row, std::ostream* out) {
  test_support::printShort(row.body, out);
}

class DecoderErrorTest : public testing::TestWithParam<DecoderErrorCase> {};

TEST_P(DecoderErrorTest, GivesTheSameTextForEveryReplyKind) {
  // The second half of each returned pair is the error. Comparing it with an Error also fails when
  // there is none, so a body accepted by one decoder is noticed.
  const auto& [body, text] = GetParam();
  EXPECT_EQ(decodeTokenReply(body).second, Error{text});
  EXPECT_EQ(decodeNewLabelReply(body).second, Error{text});
  EXPECT_EQ(decodeDelLabelReply(body).second, Error{text});
  EXPECT_EQ(decodeLabelListReply(body).second, Error{text});
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecoderErrorTest,
    testing::Values(
        DecoderErrorCase{"", "EOF"}, DecoderErrorCase{" \r\n\t ", "EOF"},
        DecoderErrorCase{R"({"rc":"OK")", "unexpected EOF"},
        DecoderErrorCase{R"({"rc":)", "unexpected EOF"}, DecoderErrorCase{"nul", "unexpected EOF"},
        DecoderErrorCase{"  [", "unexpected EOF"},
        DecoderErrorCase{"<html><body>502 Bad Gateway</body></html>",
                         "invalid character '<' looking for beginning of value"},
        DecoderErrorCase{"\n Internal error",
                         "invalid character 'I' looking for beginning of value"},
        DecoderErrorCase{"'x'", "invalid character '\\'' looking for beginning of value"},
        DecoderErrorCase{"\\", "invalid character '\\\\' looking for beginning of value"},
        DecoderErrorCase{"}", "invalid character '}' looking for beginning of value"},
        DecoderErrorCase{std::string("\x01", 1),
                         "invalid character '\\x01' looking for beginning of value"},
        DecoderErrorCase{"\f", "invalid character '\\f' looking for beginning of value"},
        // A byte order mark: its first byte read as U+00EF, as other decoders show it.
        DecoderErrorCase{"\xef\xbb\xbf{}",
                         "invalid character '\xc3\xaf' looking for beginning of value"},
        DecoderErrorCase{"\x85", "invalid character '\\u0085' looking for beginning of value"}),
    test_support::ByPrintedRow{});

TEST(DecoderSyntaxTest, OtherSyntaxErrorsCarryTheDecodersOwnWording) {
  // The colon after "rc" is missing. The wording for such errors is the JSON library's, so the
  // test fixes only that there is a text and that it is not mistaken for a body cut short.
  const auto [reply, err] = decodeLabelListReply(R"({"rc" "OK"})");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->text.empty());
  EXPECT_NE(err->text, "EOF");
  EXPECT_NE(err->text, "unexpected EOF");
}

TEST(DecoderSyntaxTest, SyntaxErrorTakesPrecedenceOverAMemberOfTheWrongType) {
  // The 5 is already a mismatch when the body breaks off after "errmsg". The result must still be
  // the syntax error, so a mismatch cannot be reported as final before the rest of the value has
  // been parsed.
  EXPECT_EQ(decodeLabelListReply(R"({"rc":5,"errmsg":)").second, Error{"unexpected EOF"});
}

// ---- Label list replies ------------------------------------------------------------------

struct ListCase {
  // Used by the generator below as the test's name, so it has to be unique and made of letters and
  // digits.
  std::string name;
  std::string body;
  LabelListReply reply;
};

void PrintTo(const ListCase& row, std::ostream* out) {
  *out << row.name;
}

class LabelListDecodingTest : public testing::TestWithParam<ListCase> {};

TEST_P(LabelListDecodingTest, ReadsMembersByTheRules) {
  const auto [reply, err] = decodeLabelListReply(GetParam().body);
  ASSERT_FALSE(err) << err->text;
  // The fields are compared one by one, so a failure says which of them differs.
  EXPECT_EQ(reply.Rc, GetParam().reply.Rc);
  EXPECT_EQ(reply.Errmsg, GetParam().reply.Errmsg);
  EXPECT_EQ(reply.Data, GetParam().reply.Data);
}

// A null reads as empty at each level: the whole reply, a member, a label or a label's field. When
// a member occurs twice, the later one replaces the earlier, even if it is null. In the UTF-8 rows
// each bad byte becomes one U+FFFD: the cut sequence e6 b5 gives two and ed a0 80 gives three.
// Literals are split before "b" because a hex escape would otherwise take that letter as another
// digit.
INSTANTIATE_TEST_SUITE_P(
    Table, LabelListDecodingTest,
    testing::Values(
        ListCase{
            "Plain",
            R"({"rc":"OK","data":[{"name":"n1","subclass":"s","id":"1"},{"name":"n2","subclass":"s","id":"2"}]})",
            {"OK", "", {{"n1", "s", "1"}, {"n2", "s", "2"}}}},
        ListCase{"DataAbsent", R"({"rc":"OK"})", {"OK", "", {}}},
        ListCase{"DataNull", R"({"rc":"OK","data":null})", {"OK", "", {}}},
        ListCase{"DataEmpty", R"({"rc":"OK","data":[]})", {"OK", "", {}}},
        ListCase{"NullLabel",
                 R"({"rc":"OK","data":[null,{"id":"7"}]})",
                 {"OK", "", {{}, {"", "", "7"}}}},
        ListCase{"NullReply", "null", {"", "", {}}},
        ListCase{"NullMembers",
                 R"({"rc":null,"errmsg":null,"data":[{"name":null,"id":"1"}]})",
                 {"", "", {{"", "", "1"}}}},
        ListCase{"LetterCase",
                 R"({"RC":"OK","ErrMsg":"m","DATA":[{"NAME":"n","SubClass":"s","iD":"1"}]})",
                 {"OK", "m", {{"n", "s", "1"}}}},
        // U+017F (long s) folds onto 's'.
        ListCase{"UnicodeFolding", "{\"rc\":\"OK\",\"errm\xc5\xbfg\":\"m\"}", {"OK", "m", {}}},
        ListCase{"LastMatchWins",
                 R"({"rc":"OK","RC":"FAIL","data":[{"id":"1"}],"Data":[{"id":"2"}]})",
                 {"FAIL", "", {{"", "", "2"}}}},
        ListCase{"NullAfterValueEmpties",
                 R"({"rc":"OK","rc":null,"data":[{"id":"1"}],"data":null})",
                 {"", "", {}}},
        ListCase{"UnknownMembersIgnored",
                 R"({"extra":{"rc":"no","data":[1,{"x":[true]}]},"rc":"OK","n":1.5,"b":false,)"
                 R"("data":[{"name":"n","more":{"id":5},"list":[1,2]}],"z":null})",
                 {"OK", "", {{"n", "", ""}}}},
        ListCase{"OnlyFirstValue", R"({"rc":"OK"} {"rc":"FAIL"} <html>)", {"OK", "", {}}},
        ListCase{"EscapesInStrings",
                 R"({"rc":"OK","errmsg":"a\"b\\c\u6d4b\n%s{0}"})",
                 {"OK", "a\"b\\c\xe6\xb5\x8b\n%s{0}", {}}},
        ListCase{"Whitespace", " \n{ \"rc\" : \"OK\" , \"data\" : [ ] }\n", {"OK", "", {}}},
        // One label name that is not UTF-8 must not blank the whole list: each bad byte reads
        // as U+FFFD, valid text stays as it is.
        ListCase{"InvalidUtf8InALabel",
                 "{\"rc\":\"OK\",\"data\":[{\"name\":\"a\xff\xfe"
                 "b\",\"id\":\"1\"},"
                 "{\"name\":\"\xe6\xb5\x8b\xe6\xb5\",\"subclass\":\"\xc0\x80\",\"id\":\"2\"}]}",
                 {"OK",
                  "",
                  {{"a\xef\xbf\xbd\xef\xbf\xbd"
                    "b",
                    "", "1"},
                   {"\xe6\xb5\x8b\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd", "2"}}}},
        ListCase{"InvalidUtf8InErrmsg",
                 "{\"rc\":\"ERR\",\"errmsg\":\"\xed\xa0\x80 down\"}",
                 {"ERR", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd down", {}}}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// The text names the place of the first wrong member as a path, with labels counted from 0.
struct MismatchCase {
  std::string body;
  std::string text;
};

void PrintTo(const MismatchCase& row, std::ostream* out) {
  test_support::printShort(row.body, out);
}

class LabelListMismatchTest : public testing::TestWithParam<MismatchCase> {};

TEST_P(LabelListMismatchTest, FailsOnAListedMemberOfAnotherType) {
  const auto [reply, err] = decodeLabelListReply(GetParam().body);
  // Only the error is compared; what the reply holds after a mismatch is not fixed here.
  EXPECT_EQ(err, Error{GetParam().text});
}

// In the first row the second label has a number as id, so the path is data[1].id. The member is
// named as the decoder knows it, not as the body spells it: "Rc" is reported as "rc". If the
// outermost value is not an object, there is no path and the text speaks of the reply itself.
INSTANTIATE_TEST_SUITE_P(
    Table, LabelListMismatchTest,
    testing::Values(
        MismatchCase{R"({"rc":"OK","data":[{"name":"a","id":"1"},{"name":"b","id":2}]})",
                     R"(json: "data[1].id" is a number, want a string)"},
        MismatchCase{R"({"rc":"OK","data":{"id":"1"}})",
                     R"(json: "data" is an object, want an array)"},
        MismatchCase{R"({"rc":"OK","data":"none"})", R"(json: "data" is a string, want an array)"},
        MismatchCase{R"({"rc":"OK","data":["x"]})",
                     R"(json: "data[0]" is a string, want an object)"},
        MismatchCase{R"({"rc":"OK","data":[[]]})",
                     R"(json: "data[0]" is an array, want an object)"},
        MismatchCase{R"({"rc":true})", R"(json: "rc" is a bool, want a string)"},
        MismatchCase{R"({"errmsg":{"a":1}})", R"(json: "errmsg" is an object, want a string)"},
        MismatchCase{R"({"Rc":-1.5e3})", R"(json: "rc" is a number, want a string)"},
        // The wrong type fails even when a later member of the right type matches the field.
        MismatchCase{R"({"rc":1,"rc":"OK"})", R"(json: "rc" is a number, want a string)"},
        MismatchCase{"[]", "json: reply is an array, want an object"},
        MismatchCase{R"("OK")", "json: reply is a string, want an object"},
        MismatchCase{"42", "json: reply is a number, want an object"},
        MismatchCase{"true", "json: reply is a bool, want an object"}),
    test_support::ByPrintedRow{});

TEST(LabelListDecodingTest, ReadsAHundredLabelsInOrder) {
  // Built by hand and not by a JSON library, so the decoder is tested against text that owes
  // nothing to its own parser.
  std::string body = R"({"rc":"OK","errmsg":"","data":[)";
  for (int i = 0; i < 100; ++i) {
    // The comma goes before each label but the first, as JSON allows none after the last.
    if (i > 0) body += ',';
    body += R"({"name":"label )" + std::to_string(i) + R"(","subclass":"user1","id":")" +
            std::to_string(i) + "\"}";
  }
  body += "]}";
  const auto [reply, err] = decodeLabelListReply(body);
  ASSERT_FALSE(err) << err->text;
  ASSERT_EQ(reply.Data.size(), 100u);
  // Labels are numbered from 0, so the hundredth is 99. The parentheses keep the macro from
  // splitting the braces at their commas.
  EXPECT_EQ(reply.Data[99], (TpInfo{"label 99", "user1", "99"}));
}

// A reply within the body cap can list millions of empty labels; decoding stops at the first
// one beyond the limit, so the records never pass it.
std::string emptyLabels(std::size_t count) {
  // For a count of 2 this gives {"rc":"OK","data":[{},{}]}: about three bytes a label, the
  // cheapest way to a long list.
  std::string body = R"({"rc":"OK","data":[)";
  for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "{}" : ",{}";
  return body + "]}";
}

TEST(LabelListDecodingTest, AListLongerThanTheLimitFailsWithATextNamingIt) {
  // Exactly the limit is still accepted; the error starts with one label more.
  const auto [atLimit, atLimitErr] = decodeLabelListReply(emptyLabels(kMaxListedLabels));
  ASSERT_FALSE(atLimitErr) << atLimitErr->text;
  EXPECT_EQ(atLimit.Data.size(), kMaxListedLabels);

  const auto [beyond, beyondErr] = decodeLabelListReply(emptyLabels(kMaxListedLabels + 1));
  // The number is written out here, not taken from kMaxListedLabels, so changing the constant
  // fails this test until the text is changed as well.
  EXPECT_EQ(beyondErr, Error{"label list longer than 100000 labels, the most one page shows"});
  // After the error the list is empty and not cut to the first 100000, so a partial list cannot
  // pass for a complete one.
  EXPECT_TRUE(beyond.Data.empty());
}

TEST(LabelListDecodingTest, StopsAtTheLimitWhileTheReplyArrives) {
  // null labels count as labels too; the error comes before the rest has been read, and a
  // syntax error further on does not change it.
  LabelListDecoder decoder(3);
  // With a limit of 3, {}, null and the label with id 3 fill the list, and the label with id 4 is
  // one too many. The error is set while the array is still open.
  decoder.write(R"({"rc":"OK","data":[{},null,{"id":"3"},{"id":"4"})");
  decoder.write("<not json>");
  // Called once, after the last part. Errors met during write come out here, so a caller may go on
  // writing after one.
  const auto [reply, err] = decoder.finish();
  EXPECT_EQ(err, Error{tooManyLabelsText(3)});
  EXPECT_TRUE(reply.Data.empty());
}

// A reply decoded part by part, as it arrives, reads exactly as the whole body does, wherever
// the parts are cut: inside a key, an escape, a UTF-8 sequence or a number, and after an error.
class LabelListInParts : public testing::TestWithParam<std::string> {};

TEST_P(LabelListInParts, DecodeAsTheWholeBodyDoes) {
  const std::string& body = GetParam();
  // The reference is the decoder's own result for the whole body. This test shows that cutting
  // changes nothing; whether the result is right is for the tables above.
  const auto [whole, wholeErr] = decodeLabelListReply(body);
  // Each cut gets a decoder of its own, since one holds the state of a single body. The parts are
  // views into body, which outlives them, so nothing is copied.
  auto decodeCut = [&body](std::size_t at) {
    LabelListDecoder decoder;
    decoder.write(std::string_view(body).substr(0, at));
    decoder.write(std::string_view(body).substr(at));
    return decoder.finish();
  };
  // Both ends are included, so a body of n bytes is cut in n + 1 ways: "null" at 0 to 4. At 0 and
  // at n one part is empty, and writing an empty part must not count as the end of the reply.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    const auto [reply, err] = decodeCut(at);
    // The cut position is added to the message, as one body goes through many decodes and the
    // failure alone would not say which.
    EXPECT_EQ(err, wholeErr) << "cut at " << at;
    EXPECT_EQ(reply.Rc, whole.Rc) << "cut at " << at;
    EXPECT_EQ(reply.Errmsg, whole.Errmsg) << "cut at " << at;
    EXPECT_EQ(reply.Data, whole.Data) << "cut at " << at;
  }
  LabelListDecoder byteByByte;
  for (const char c : body) byteByByte.write(std::string_view(&c, 1));
  const auto [reply, err] = byteByByte.finish();
  EXPECT_EQ(err, wholeErr);
  EXPECT_EQ(reply.Data, whole.Data);
}

// Good bodies stand beside ones that fail in different ways: cut short, a wrong type followed by a
// cut, a number where an id belongs, blanks only, and HTML. Two have text after the reply, which
// must be ignored no matter which part it arrives in.
INSTANTIATE_TEST_SUITE_P(
    Bodies, LabelListInParts,
    testing::Values(
        R"({"rc":"OK","errmsg":"","data":[{"name":"caf\u00e9 标签","subclass":"u1","id":"7"},null]})",
        R"( {"RC":"OK","data":[{"Name":"a","ID":"1"}],"rc":"ERR","errmsg":"late"} )",
        "{\"rc\":\"OK\",\"data\":[{\"name\":\"bad \xff byte\",\"id\":\"1\"}]}",
        R"({"rc":"OK","data":[]} trailing {"rc":"no"})", R"({"rc":"OK","data":[{"id":"1"})",
        R"({"rc":1,"data":[{"id":"1"},)", R"({"rc":"OK","data":[{"id":12.5e3}]})", "   ",
        "  <html>502</html>", "null", "42", R"({"rc":"OK","errmsg":"a\"b\\c"})"),
    test_support::ByPrintedRow{});

// ---- New-label and delete replies --------------------------------------------------------

TEST(NewLabelDecodingTest, ReadsIdAndIgnoresData) {
  // "ID" is taken as the id, since letter case does not matter here either. A data member of 5
  // would fail a list reply, but this decoder does not look at it.
  const auto [reply, err] = decodeNewLabelReply(R"({"rc":"OK","ID":"n-1","data":5})");
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(reply.Rc, "OK");
  EXPECT_EQ(reply.Id, "n-1");
}

TEST(NewLabelDecodingTest, NumericIdFails) {
  // The number is refused, not turned into the text "12": an id has to arrive as a string.
  EXPECT_EQ(decodeNewLabelReply(R"({"rc":"OK","id":12})").second,
            Error{R"(json: "id" is a number, want a string)"});
}

TEST(DelLabelDecodingTest, IgnoresIdAndData) {
  const auto [reply, err] =
      decodeDelLabelReply(R"({"rc":"FAIL","errmsg":"gone","id":1,"data":{}})");
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(reply.Rc, "FAIL");
  EXPECT_EQ(reply.Errmsg, "gone");
}

// ---- Token replies -----------------------------------------------------------------------

struct TokenCase {
  std::string body;
  std::optional<TokenGrant> grant;  // else the error text below
  // Expected only when grant is empty. An empty text is a real expectation too: a service that
  // refuses with an empty errmsg gives an Error with an empty text.
  std::string text;
};

void PrintTo(const TokenCase& row, std::ostream* out) {
  test_support::printShort(row.body, out);
}

class TokenDecodingTest : public testing::TestWithParam<TokenCase> {};

// One test for both kinds of row: a row with a grant must decode to it, a row without one must
// fail with exactly the given text.
TEST_P(TokenDecodingTest, ChecksEveryMemberItTakes) {
  const auto [grant, err] = decodeTokenReply(GetParam().body);
  if (GetParam().grant) {
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(grant.token, GetParam().grant->token);
    EXPECT_EQ(grant.lifetimeSeconds, GetParam().grant->lifetimeSeconds);
  } else {
    EXPECT_EQ(err, Error{GetParam().text});
    // After a failure the token is empty, even in rows whose body had a usable one before the bad
    // member.
    EXPECT_EQ(grant.token, "");
  }
}

// What a finite lifetime too far below zero becomes: -1e300 does not fit 64 bits and is held at
// the lowest value, which lies in the past like other negative lifetimes.
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min();
// Ten years means 10 * 365 * 86400 = 315360000 seconds, without leap days. That value is still
// accepted, and 315360001 gives this text.
constexpr const char* kLifetimeOutOfRange =
    R"(access token reply: "expirt" is out of range, want at most ten years)";

// Fractions are cut towards zero: 7200.9 gives 7200 and -7.9 gives -7. Then -1e300 is finite and
// accepted as negative, while -1e400 is beyond a double and refused. Unlike in lists, "RC" does
// not stand for "rc", and null is an error. For an rc other than exactly "OK", including "ok" and
// "OK " with a space, errmsg becomes the error text unchanged, so "%s" or "{0}" in it must not be
// treated as a format.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenDecodingTest,
    testing::Values(
        TokenCase{R"({"rc":"OK","token":"t","expirt":7200})", TokenGrant{"t", 7200}, ""},
        TokenCase{R"({"rc":"OK","token":"t","expirt":7200.9})", TokenGrant{"t", 7200}, ""},
        TokenCase{R"({"rc":"OK","token":"t","expirt":-0.5})", TokenGrant{"t", 0}, ""},
        TokenCase{R"({"rc":"OK","token":"t","expirt":-7.9})", TokenGrant{"t", -7}, ""},
        TokenCase{R"({"rc":"OK","token":"t","expirt":0})", TokenGrant{"t", 0}, ""},
        // A lifetime that is not finite or longer than ten years would cache the token for
        // ever; a negative one only makes the next call exchange again.
        TokenCase{R"({"rc":"OK","token":"t","expirt":1e300})", std::nullopt, kLifetimeOutOfRange},
        TokenCase{R"({"rc":"OK","token":"t","expirt":1e400})", std::nullopt, kLifetimeOutOfRange},
        TokenCase{R"({"rc":"OK","token":"t","expirt":-1e400})", std::nullopt, kLifetimeOutOfRange},
        TokenCase{R"({"rc":"OK","token":"t","expirt":315360001})", std::nullopt,
                  kLifetimeOutOfRange},
        TokenCase{R"({"rc":"OK","token":"t","expirt":315360000})", TokenGrant{"t", 315360000}, ""},
        TokenCase{R"({"rc":"OK","token":"t","expirt":-1e300})", TokenGrant{"t", kMinSeconds}, ""},
        // Boost.JSON reads a zero with a huge exponent as NaN: still a zero lifetime.
        TokenCase{R"({"rc":"OK","token":"t","expirt":0e400})", TokenGrant{"t", 0}, ""},
        TokenCase{R"({"rc":"OK","token":"t","expirt":-0e999})", TokenGrant{"t", 0}, ""},
        TokenCase{R"({"rc":"OK","token":"t","expirt":18446744073709551615})", std::nullopt,
                  kLifetimeOutOfRange},
        // Bytes that are not UTF-8 read as U+FFFD instead of failing the reply.
        TokenCase{"{\"rc\":\"OK\",\"token\":\"t\xff\",\"expirt\":5}",
                  TokenGrant{"t\xef\xbf\xbd", 5}, ""},
        TokenCase{"{\"rc\":\"ERR\",\"errmsg\":\"bad \xc3 name\"}", std::nullopt,
                  "bad \xef\xbf\xbd name"},
        TokenCase{R"({"rc":"OK","token":"","expirt":5})", TokenGrant{"", 5}, ""},
        // Members by exact name only, the last occurrence counting; errmsg is not looked at.
        TokenCase{
            R"({"rc":"FAIL","rc":"OK","token":1,"token":"b","expirt":9,"errmsg":7,"Token":"c"})",
            TokenGrant{"b", 9}, ""},
        TokenCase{R"({"rc":"OK","token":"t","expirt":60}<html>trailing)", TokenGrant{"t", 60}, ""},
        TokenCase{R"({"rc":"ok","errmsg":"bad"})", std::nullopt, "bad"},
        TokenCase{R"({"rc":"OK ","errmsg":"bad"})", std::nullopt, "bad"},
        TokenCase{R"({"rc":"","errmsg":"100% {0} %s %n {}"})", std::nullopt, "100% {0} %s %n {}"},
        TokenCase{R"({"rc":"FAIL","errmsg":""})", std::nullopt, ""},
        TokenCase{R"({"RC":"OK","token":"t","expirt":1})", std::nullopt,
                  R"(access token reply: "rc" is missing)"},
        TokenCase{"null", std::nullopt, R"(access token reply: "rc" is missing)"},
        TokenCase{R"({"rc":null})", std::nullopt,
                  R"(access token reply: "rc" is null, want a string)"},
        TokenCase{R"({"rc":"FAIL"})", std::nullopt, R"(access token reply: "errmsg" is missing)"},
        TokenCase{R"({"rc":"FAIL","errmsg":5})", std::nullopt,
                  R"(access token reply: "errmsg" is a number, want a string)"},
        TokenCase{R"({"rc":"OK","expirt":7200})", std::nullopt,
                  R"(access token reply: "token" is missing)"},
        TokenCase{R"({"rc":"OK","expirt":7200,"token":null})", std::nullopt,
                  R"(access token reply: "token" is null, want a string)"},
        TokenCase{R"({"rc":"OK","expirt":"7200","token":"t"})", std::nullopt,
                  R"(access token reply: "expirt" is a string, want a number)"},
        TokenCase{R"({"rc":"OK","token":"t"})", std::nullopt,
                  R"(access token reply: "expirt" is missing)"},
        TokenCase{R"(["rc","OK"])", std::nullopt, "json: reply is an array, want an object"}),
    test_support::ByPrintedRow{});

}  // namespace
}  // namespace sdk
