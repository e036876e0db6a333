/*
 * Checks how a ValueMap answer becomes a protobuf Struct and then an agent message, and how values
 * a Struct cannot hold are reshaped first. ToStruct is the yardstick: hand-built protobuf values
 * pin down its results, and the direct byte encoders are then decoded and compared with what it
 * builds from an equal map. Failures are compared by exact message, and one table of rejected
 * inputs serves both ToStruct and EncodeStruct. Later tests cover time conversion, the JSON round
 * trip, flattening, and the text and time helpers. Two pieces of process-wide state are touched,
 * the global logger's hook and the TZ variable, so tests using them must not run concurrently in
 * one process.
 */
#include "reporter/result_encoding.hpp"

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace nodewarden::reporter {
namespace {

namespace pb = google::protobuf;
using namespace std::chrono;
using pb::util::MessageDifferencer;

// A Value whose null kind is set explicitly. A default Value has no kind set at all, and the
// comparison would treat the two as different.
pb::Value PbNull() {
  pb::Value v;
  v.set_null_value(pb::NULL_VALUE);
  return v;
}
pb::Value PbBool(bool b) {
  pb::Value v;
  v.set_bool_value(b);
  return v;
}
pb::Value PbNum(double d) {
  pb::Value v;
  v.set_number_value(d);
  return v;
}
pb::Value PbStr(std::string s) {
  pb::Value v;
  v.set_string_value(std::move(s));
  return v;
}
// Takes the items by value so that each can be moved into the message. With no items the loop
// never touches the list field, so the last call is what selects the list kind.
pb::Value PbList(std::vector<pb::Value> items) {
  pb::Value v;
  for (auto& item : items) *v.mutable_list_value()->add_values() = std::move(item);
  v.mutable_list_value();  // an empty list is still a list
  return v;
}
// Calling mutable_struct_value selects the struct kind even when there are no fields, so an empty
// map differs from a Value with no kind. A repeated key keeps its last value.
pb::Value PbStruct(std::vector<std::pair<std::string, pb::Value>> fields) {
  pb::Value v;
  auto& out = *v.mutable_struct_value()->mutable_fields();
  for (auto& [k, f] : fields) out[k] = std::move(f);
  v.mutable_struct_value();
  return v;
}

// 2024-05-01 10:45:00.5 UTC.
const system_clock::time_point kTime = sys_days{2024y / May / 1} + 10h + 45min + milliseconds(500);
// The same instant as kTime with an offset of three hours east, so it prints as 13:45 where UTC
// prints as 10:45.
const TimeValue kIstanbulTime{kTime, hours(3)};

// Collects the messages of log lines written while it lives.
class LogCapture {
 public:
  // The hook holds a pointer to this object, so the capture must stay in place while it is
  // installed. Prefix(0) is called only for its length: that many characters are cut from each
  // line, which relies on every prefix being equally long. A line shorter than the prefix would
  // make substr throw.
  LogCapture() {
    log::Logger::Global().SetHook([this](std::string_view line) {
      std::string text(line.substr(log::Logger::Prefix(0).size()));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
    });
  }
  // Clears the hook rather than restoring an earlier one, so captures must not be nested. Without
  // this, a later log line would write into a destroyed vector.
  ~LogCapture() { log::Logger::Global().SetHook(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// ---- Struct conversion ----

TEST(ToStruct, ConvertsEveryAcceptedKind) {
  struct Case {
    std::string name;
    Value input;
    pb::Value want;
  };
  // Integers become doubles. The int64 minimum is a power of two and survives exactly, while the
  // uint64 maximum, 18446744073709551615, rounds up to 18446744073709551616. Bytes become base64
  // text: 00 ff 10 gives "AP8Q" and the two bytes of "hi" give "aGk=".
  const std::vector<Case> cases = {
      {"null", nullptr, PbNull()},
      {"true", true, PbBool(true)},
      {"false", false, PbBool(false)},
      {"negative int", -42, PbNum(-42)},
      {"int64 min", std::numeric_limits<int64_t>::min(), PbNum(-9223372036854775808.0)},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), PbNum(18446744073709551616.0)},
      {"double", 4.5, PbNum(4.5)},
      {"float", 1.25f, PbNum(1.25)},
      {"decimal text", JsonNumber{"12.75"}, PbNum(12.75)},
      {"decimal text with exponent", JsonNumber{"-3e2"}, PbNum(-300)},
      // A leading plus is accepted by float parsers.
      {"decimal text with plus", JsonNumber{"+7"}, PbNum(7)},
      // Too small to represent: rounds to zero rather than failing.
      {"decimal text underflow", JsonNumber{"1e-400"}, PbNum(0)},
      {"ascii text", "hello", PbStr("hello")},
      {"multi-byte text", "İç içe ğüş", PbStr("İç içe ğüş")},
      {"empty text", "", PbStr("")},
      {"bytes", Bytes{std::string("\x00\xff\x10hi", 5)}, PbStr("AP8QaGk=")},
      {"empty bytes", Bytes{}, PbStr("")},
      {"nested map", ValueMap{{"a", 1}, {"b", ValueMap{{"c", "x"}}}},
       PbStruct({{"a", PbNum(1)}, {"b", PbStruct({{"c", PbStr("x")}})}})},
      {"empty map", ValueMap{}, PbStruct({})},
      {"list", ValueList{1, "two", nullptr, ValueList{true}},
       PbList({PbNum(1), PbStr("two"), PbNull(), PbList({PbBool(true)})})},
      {"list of maps as values", ValueList{ValueMap{{"m", 2}}},
       PbList({PbStruct({{"m", PbNum(2)}})})},
      {"empty list", ValueList{}, PbList({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ToStruct takes a map, so each input is wrapped under the single key "v" and read back from
    // there.
    auto s = ToStruct(ValueMap{{"v", c.input}});
    // A fatal check, because the lines below dereference the result. It ends the whole test, so
    // later cases are not tried after a failed conversion.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_EQ(s->fields().size(), 1u);
    const pb::Value& got = s->fields().at("v");
    // Compares by field, so the order in which map entries are stored does not matter.
    EXPECT_TRUE(MessageDifferencer::Equals(got, c.want))
        << got.ShortDebugString() << " vs " << c.want.ShortDebugString();
  }
}

// An input map that must fail to convert, with the full error text expected.
struct RejectCase {
  std::string name;
  ValueMap input;
  std::string want;
};

// Returned by value so that the EncodeStruct test can append cases of its own. The expected texts
// are raw strings: in them \xff is four printable characters, whereas in the inputs it is one
// byte.
std::vector<RejectCase> RejectCases() {
  return {
      {"not a number",
       {{"n", JsonNumber{"abc"}}},
       R"(invalid number format "abc", expected a float64: invalid syntax)"},
      {"trailing garbage",
       {{"n", JsonNumber{"1.5x"}}},
       R"(invalid number format "1.5x", expected a float64: invalid syntax)"},
      {"empty decimal text",
       {{"n", JsonNumber{""}}},
       R"(invalid number format "", expected a float64: invalid syntax)"},
      {"too large",
       {{"n", JsonNumber{"1e400"}}},
       R"(invalid number format "1e400", expected a float64: value out of range)"},
      {"invalid UTF-8 value",
       {{"t", std::string("ok\xff\n")}},
       R"(invalid UTF-8 in string: "ok\xff\n")"},
      {"invalid UTF-8 key", {{std::string("k\xc3"), 1}}, R"(invalid UTF-8 in string: "k\xc3")"},
      // A surrogate half encoded in three bytes is not valid UTF-8.
      {"surrogate",
       {{"t", std::string("\xed\xa0\x80")}},
       R"(invalid UTF-8 in string: "\xed\xa0\x80")"},
      {"invalid key deep inside",
       {{"a", ValueList{ValueMap{{std::string("\xfe"), 1}}}}},
       R"(invalid UTF-8 in string: "\xfe")"},
      {"time", {{"t", kIstanbulTime}}, "invalid type: time"},
      {"list of maps", {{"l", MapList{{{"a", 1}}}}}, "invalid type: list of maps"},
      {"list of texts", {{"l", TextList{"a"}}}, "invalid type: list of texts"},
      {"time inside a list", {{"l", ValueList{1, kIstanbulTime}}}, "invalid type: time"},
      // Keys are visited in order and the first failure wins.
      {"first error aborts", {{"a", kIstanbulTime}, {"b", TextList{}}}, "invalid type: time"},
  };
}

TEST(ToStruct, RejectsWhatAStructCannotHold) {
  for (const auto& c : RejectCases()) {
    SCOPED_TRACE(c.name);
    auto s = ToStruct(c.input);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(PackResult, PacksAStructUnderTheStandardTypeUrl) {
  // The rows are a ValueList of maps and not a MapList, which a Struct conversion refuses.
  const ValueMap result{{"status", "success"}, {"rows", ValueList{ValueMap{{"id", 1}}}}};
  auto any = PackResult(result);
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_EQ(any->type_url(), "type.googleapis.com/google.protobuf.Struct");
  pb::Struct unpacked;
  // UnpackTo checks the type URL before it parses the bytes, so both have to be right for this to
  // pass.
  ASSERT_TRUE(any->UnpackTo(&unpacked));
  EXPECT_TRUE(MessageDifferencer::Equals(unpacked, *ToStruct(result)));

  // An unconvertible value comes back with the same text as ToStruct gives, with no prefix added.
  // BuildQueryResultMessage differs in this.
  auto bad = PackResult({{"t", kIstanbulTime}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid type: time");
}

TEST(BuildQueryResultMessage, CarriesTheQueryIdAndResult) {
  // The empty id is tried too: the message must still select the query result payload, before and
  // after the trip through bytes.
  for (const std::string id : {"q-42", ""}) {
    SCOPED_TRACE("query_id=" + id);
    auto message = BuildQueryResultMessage(id, {{"status", "success"}, {"n", 3}});
    ASSERT_TRUE(message.has_value()) << message.error().message();
    ASSERT_EQ(message->payload_case(), wire::AgentMessage::kQueryResult);
    EXPECT_EQ(message->query_result().query_id(), id);
    pb::Struct s;
    ASSERT_TRUE(message->query_result().result().UnpackTo(&s));
    EXPECT_EQ(s.fields().at("status").string_value(), "success");
    EXPECT_EQ(s.fields().at("n").number_value(), 3.0);

    // The wire form survives a round trip through bytes.
    wire::AgentMessage parsed;
    ASSERT_TRUE(parsed.ParseFromString(message->SerializeAsString()));
    EXPECT_TRUE(parsed.has_query_result());
    EXPECT_EQ(parsed.query_result().query_id(), id);
  }
}

TEST(BuildQueryResultMessage, ConversionFailureIsPrefixedForTheLog) {
  // The byte 0x80 can only continue a UTF-8 sequence, so on its own it is invalid.
  auto message = BuildQueryResultMessage("q", {{"t", std::string("\x80")}});
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().message(),
            R"(Struct'a dönüştürme hatası: invalid UTF-8 in string: "\x80")");
}

// ---- Encoding straight to bytes ----

pb::Struct Decoded(const std::string& bytes) {
  pb::Struct s;
  EXPECT_TRUE(s.ParseFromString(bytes));
  return s;
}

// Both encodings of `map` hold the same Struct, byte for byte as long.
void ExpectSameStruct(const std::string& bytes, const ValueMap& map) {
  auto want = ToStruct(map);
  // In a helper this leaves only the helper, not the test that called it, so a calling loop
  // carries on with its next case.
  ASSERT_TRUE(want.has_value()) << want.error().message();
  EXPECT_EQ(bytes.size(), want->ByteSizeLong());
  const pb::Struct got = Decoded(bytes);
  // The dumps are cut to 400 characters because some inputs hold thousands of entries or
  // 20000-character texts.
  EXPECT_TRUE(MessageDifferencer::Equals(got, *want))
      << got.ShortDebugString().substr(0, 400) << "\nvs\n"
      << want->ShortDebugString().substr(0, 400);
}

TEST(EncodeStruct, DecodesToWhatToStructBuilds) {
  ValueMap many;
  // Padding the number to four digits makes the key order match the numeric order, k0000 to k0999.
  // Every third value, starting with the first, is a text and the rest are integers, so entry
  // sizes vary.
  for (int i = 0; i < 1000; ++i) many[fmt::format("k{:04}", i)] = i % 3 ? Value(i) : Value("v");
  ValueList long_list;
  for (int i = 0; i < 300; ++i) long_list.emplace_back(ValueMap{{"i", i}, {"t", "x"}});
  // Infinity belongs here because a Struct number can carry it, whereas serializeViaJSON refuses
  // it. The text of sixteen ASCII bytes followed by longer characters makes the UTF-8 check go
  // from plain ASCII to multi-byte sequences within one string.
  ValueMap every_kind{{"null", nullptr},
                      {"t", true},
                      {"f", false},
                      {"int", -42},
                      {"int64 min", std::numeric_limits<int64_t>::min()},
                      {"uint64 max", std::numeric_limits<uint64_t>::max()},
                      {"double", 4.5},
                      {"infinity", -std::numeric_limits<double>::infinity()},
                      {"decimal", JsonNumber{"12.75"}},
                      {"decimal exponent", JsonNumber{"-3e2"}},
                      {"decimal plus", JsonNumber{"+7"}},
                      {"decimal underflow", JsonNumber{"1e-400"}},
                      {"text", "İç içe ğüş"},
                      {"ASCII words then more", "0123456789abcdefİç€𝄞 and ASCII again"},
                      {"empty text", ""},
                      {"", "empty key"}};
  // Lengths 0 to 5 meet each base64 remainder twice: the encoded lengths are 0, 4, 4, 4, 8 and 8,
  // with two, one or no padding characters in the last group.
  for (size_t n = 0; n <= 5; ++n)
    every_kind["bytes" + std::to_string(n)] = Bytes{std::string(n, '\xfe')};
  struct Case {
    std::string name;
    ValueMap input;
  };
  // A varint carries seven bits per byte, so 127 is the longest length that fits in one byte, 128
  // needs two, and 16384 is the first to need three. The enclosing containers grow too, so their
  // own length prefixes cross these limits as well.
  std::vector<Case> cases = {
      {"empty", {}},
      {"every scalar kind", every_kind},
      {"nested maps and lists",
       {{"status", "success"},
        {"a", ValueMap{{"b", ValueList{1, ValueMap{{"c", ValueList{ValueList{}, ValueMap{}}}}}},
                       {"d", ValueMap{{"e", ValueMap{{"f", nullptr}}}}}}},
        {"l", ValueList{ValueList{ValueList{"deep"}}}}}},
      // Lengths of one, two and three varint bytes.
      {"long texts and keys",
       {{"t127", std::string(127, 'a')},
        {"t128", std::string(128, 'b')},
        {"t20000", std::string(20000, 'c')},
        {std::string(130, 'k'), ValueMap{{"inner", std::string(16384, 'd')}}}}},
      {"a thousand keys", many},
      {"a long list of maps", {{"rows", long_list}, {"count", 300}}},
  };
  // Every answer size from a few bytes to past the short-string buffer and
  // its first doubling.
  for (size_t n = 0; n < 40; ++n)
    cases.push_back({"short, " + std::to_string(n), {{"s", std::string(n, 's')}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = EncodeStruct(c.input);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    ExpectSameStruct(*bytes, c.input);
  }
}

TEST(EncodeStruct, FailsOnTheSameFirstValueAsToStruct) {
  // Starting from the shared table holds EncodeStruct to the very messages ToStruct gives,
  // including which value is reported when several are bad.
  auto cases = RejectCases();
  // A fault after a valid nested container: the sizes recorded so far must
  // not matter.
  cases.push_back({"after a valid container",
                   {{"a", ValueMap{{"ok", ValueList{1, 2}}}},
                    {"b", ValueList{ValueMap{}, Bytes{}}},
                    {"c", std::string("\xc0")}},
                   R"(invalid UTF-8 in string: "\xc0")"});
  // Past the first eight ASCII bytes, and in the last of a run of words.
  cases.push_back({"after ASCII words",
                   {{"t", std::string("0123456789abcdef\xe2\x82")}},
                   R"(invalid UTF-8 in string: "0123456789abcdef\xe2\x82")"});
  // The literal is split because b to f are hex digits and would otherwise be read as part of the
  // \x80 escape. Eight ASCII bytes come first, so the bad byte opens the second group of eight,
  // with valid ASCII after it.
  cases.push_back({"inside an ASCII word",
                   {{"t", std::string("01234567\x80"
                                      "bcdefgh")}},
                   R"(invalid UTF-8 in string: "01234567\x80bcdefgh")"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = EncodeStruct(c.input);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), c.want);
  }
}

// The ValueMap that EncodeEntryList(list_key, ...) stands for.
ValueMap EntryListMap(std::string_view list_key,
                      const std::vector<std::vector<EntryField>>& entries, bool cut = false) {
  // Builds the list with ordinary values, so ToStruct can supply the expected Struct without using
  // the entry encoder.
  ValueList list;
  for (const auto& fields : entries) {
    ValueMap m;
    for (const EntryField& f : fields) {
      // A field that sets neither a number nor a text, like "hint" in the test below, becomes an
      // empty text and is not left out.
      m[std::string(f.key)] = f.is_number ? Value(f.number) : Value(std::string(f.text));
    }
    list.emplace_back(std::move(m));
  }
  // The count is that of the entries passed in. For a cut answer the caller passes only the kept
  // ones, so count is what was sent and not what was on offer.
  ValueMap answer{{"status", "success"},
                  {"count", static_cast<int64_t>(entries.size())},
                  {std::string(list_key), std::move(list)}};
  // The key exists only in a cut answer; a complete one does not carry it with the value false.
  if (cut) answer["data_truncated"] = true;
  return answer;
}

TEST(EncodeEntryList, DecodesToTheAnswerMap) {
  const std::string long_text(20000, 'q');
  // The entries differ in their sets of fields, and the last has none at all, which must still
  // appear in the list as an empty map.
  const std::vector<std::vector<EntryField>> entries = {
      {{.key = "timestamp", .number = 1.7e9, .is_number = true},
       {.key = "message", .text = "duration: 1.5 ms  statement: SELECT 1;"},
       {.key = "internal_query", .text = "SELECT 1;"},
       {.key = "hint"}},
      {{.key = "timestamp", .number = -0.5, .is_number = true},
       {.key = "message", .text = long_text},
       {.key = "database", .text = "şube"}},
      {},
  };
  // The list key sorts before, between and after "count" and "status".
  for (std::string_view list_key : {"a_list", "log_entries", "zz_entries"}) {
    // Runs from no entries, which gives an empty list, up to all of them.
    for (size_t n = 0; n <= entries.size(); ++n) {
      SCOPED_TRACE(std::string(list_key) + ", entries: " + std::to_string(n));
      const std::vector<std::vector<EntryField>> used(entries.begin(), entries.begin() + n);
      // The encoder asks for one entry at a time by index, and the callback appends that entry's
      // fields to out.
      auto bytes = EncodeEntryList(list_key, n, [&](size_t i, std::vector<EntryField>& out) {
        out.insert(out.end(), used[i].begin(), used[i].end());
      });
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      // With no budget given nothing may be dropped, and the expected map below accordingly has no
      // truncation mark.
      EXPECT_EQ(bytes->kept, n);
      ExpectSameStruct(bytes->bytes, EntryListMap(list_key, used));
    }
  }
}

TEST(EncodeEntryList, StopsBeforeTheEntryThatWouldPassTheBudget) {
  const std::string long_text(20000, 'q');
  const std::vector<std::vector<EntryField>> entries = {
      {{.key = "message", .text = "first"}},
      {{.key = "message", .text = long_text}},
      {{.key = "message", .text = "third, small, but after the cut"}},
  };
  const auto fields = [&](size_t i, std::vector<EntryField>& out) {
    out.insert(out.end(), entries[i].begin(), entries[i].end());
  };
  // What the first entry adds to the list: a budget that holds it and no more.
  const auto none = EncodeEntryList("log_entries", 0, fields);
  // The two answers differ only by the first entry. The count is a double of fixed size in both,
  // even when zero, and the enclosing lengths stay below 128, so their prefixes do not grow.
  const auto one = EncodeEntryList("log_entries", 1, fields);
  ASSERT_TRUE(none.has_value() && one.has_value());
  // Comes to 24 bytes: the text "first" takes 7 as a Value, the map entry 18, the Struct 20, the
  // Value around it 22 and the list item 24.
  const size_t first = one->bytes.size() - none->bytes.size();
  struct Case {
    size_t budget;
    size_t kept;
  };
  // The budgets are 0, 23, 24 and 20024 bytes. The first entry fits only from 24 on. The last
  // budget leaves 20000 bytes, less than the second entry needs, since its text alone has that
  // length before any tags and prefixes. The third entry would fit but is not taken, because the
  // list ends at the first entry that does not.
  for (const Case& c : {Case{0, 0}, Case{first - 1, 0}, Case{first, 1}, Case{first + 20000, 1}}) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    auto cut = EncodeEntryList("log_entries", entries.size(), fields, c.budget);
    ASSERT_TRUE(cut.has_value()) << cut.error().message();
    EXPECT_EQ(cut->kept, c.kept);
    // At least one entry is dropped in each case, so the truncation mark is always expected, even
    // when nothing was kept.
    ExpectSameStruct(cut->bytes,
                     EntryListMap("log_entries", {entries.begin(), entries.begin() + c.kept},
                                  /*cut=*/true));
  }
}

TEST(EncodeEntryList, RefusesTextThatIsNotUtf8) {
  // The first entry is valid and the second is not. The whole call fails and does not return the
  // part that was already good.
  auto bytes = EncodeEntryList("log_entries", 2, [](size_t i, std::vector<EntryField>& out) {
    out.push_back({.key = "message", .text = i == 0 ? "fine" : "bad \xff byte"});
  });
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message(), R"(invalid UTF-8 in string: "bad \xff byte")");
}

TEST(EncodedResultMessage, PacksTheBytesAsAStructAny) {
  auto bytes = EncodeStruct({{"status", "success"}, {"n", 3}});
  ASSERT_TRUE(bytes.has_value());
  // Takes bytes that are already encoded. Unpacking them below shows that the result reads like
  // one made by PackResult, with the same type URL.
  auto message = EncodedResultMessage("q-7", *bytes);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->query_result().query_id(), "q-7");
  EXPECT_EQ(message->query_result().result().type_url(),
            "type.googleapis.com/google.protobuf.Struct");
  pb::Struct s;
  ASSERT_TRUE(message->query_result().result().UnpackTo(&s));
  EXPECT_EQ(s.fields().at("n").number_value(), 3.0);
}

// ---- convertTimeValues ----

TEST(ConvertTimeValues, ReplacesTimesInsideMapsAndLists) {
  const TimeValue utc{kTime, seconds(0)};
  // Places a time at each depth: directly in the map, in a list, in a list of maps and in a nested
  // map. The offset of minus 5:30 turns 10:45 into 05:15.
  const ValueMap input{
      {"at", kIstanbulTime},
      {"list", ValueList{utc, 1}},
      {"rows", MapList{{{"t", kIstanbulTime}}}},
      {"nested", ValueMap{{"t", TimeValue{kTime, -(hours(5) + minutes(30))}}}},
      {"texts", TextList{"a"}},
      {"n", 7},
  };

  auto before = ToStruct(input);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "invalid type: time");

  const Value converted = convertTimeValues(input);
  // The half second of kTime is dropped here, and a zero offset prints as Z. Container types are
  // kept, so rows is still a MapList and texts a TextList, both of which ToStruct refuses:
  // converting times does not by itself make a map acceptable.
  const ValueMap want{
      {"at", "2024-05-01T13:45:00+03:00"},
      {"list", ValueList{"2024-05-01T10:45:00Z", 1}},
      {"rows", MapList{{{"t", "2024-05-01T13:45:00+03:00"}}}},
      {"nested", ValueMap{{"t", "2024-05-01T05:15:00-05:30"}}},
      {"texts", TextList{"a"}},
      {"n", 7},
  };
  EXPECT_EQ(converted, Value(want));
  // The input is left as it was.
  EXPECT_TRUE(input.at("at").is<TimeValue>());
}

TEST(ConvertTimeValues, TimeValueFailsConversionUntilConverted) {
  const ValueMap input{{"status", "success"}, {"analysis_timestamp", kIstanbulTime}};
  auto before = ToStruct(input);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "invalid type: time");

  // The temporary Value lives until the end of this full expression, long enough for ToStruct to
  // read the map inside it.
  auto after = ToStruct(convertTimeValues(input).as<ValueMap>());
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->fields().at("analysis_timestamp").string_value(), "2024-05-01T13:45:00+03:00");
}

TEST(ConvertTimeValues, LeavesOtherValuesAlone) {
  // These include kinds that ToStruct would change or refuse, such as bytes and lists of texts.
  // They must come back equal and of the same kind.
  for (const Value& v : {Value(nullptr), Value(3.5), Value("x"), Value(Bytes{"b"}),
                         Value(TextList{"a", "b"}), Value(JsonNumber{"1"})}) {
    EXPECT_EQ(convertTimeValues(v), v);
  }
}

// ---- serializeViaJSON ----

TEST(SerializeViaJson, NormalisesToStructCompatibleValues) {
  // The "bad" text is split in two because the b after \xff would otherwise be read as another hex
  // digit.
  const ValueMap input{
      {"int", -3},
      {"uint", uint64_t{7}},
      {"float", 2.5},
      {"decimal", JsonNumber{"12.50"}},
      {"flag", true},
      {"nothing", nullptr},
      {"bytes", Bytes{"hi!?"}},
      {"at", kIstanbulTime},
      {"rows", MapList{{{"id", 1}, {"name", "a"}}, {{"id", 2}}}},
      {"texts", TextList{"x", "y"}},
      {"list", ValueList{1, ValueList{}, ValueMap{}}},
      {"bad", std::string("a\xff"
                          "b")},
      {std::string("k\xfe"), "v"},
  };
  auto [out, err] = serializeViaJSON(input);
  ASSERT_FALSE(err.has_value()) << err->message();
  // All numbers come back as doubles, bytes as base64, and typed lists as plain ValueLists. Each
  // invalid byte here becomes U+FFFD, in keys as well as in values.
  const ValueMap want{
      {"int", -3.0},
      {"uint", 7.0},
      {"float", 2.5},
      {"decimal", 12.5},
      {"flag", true},
      {"nothing", nullptr},
      {"bytes", "aGkhPw=="},
      // Writers keep the fraction of a second.
      {"at", "2024-05-01T13:45:00.5+03:00"},
      {"rows", ValueList{ValueMap{{"id", 1.0}, {"name", "a"}}, ValueMap{{"id", 2.0}}}},
      {"texts", ValueList{"x", "y"}},
      {"list", ValueList{1.0, ValueList{}, ValueMap{}}},
      {"bad", "a\uFFFDb"},
      {"k\uFFFD", "v"},
  };
  EXPECT_EQ(out, want);
  EXPECT_TRUE(ToStruct(out).has_value());
}

TEST(SerializeViaJson, ListOfMapsFailsConversionUntilNormalised) {
  const ValueMap input{{"status", "success"}, {"rows", MapList{{{"a", 1}}, {{"a", 2}}}}};
  // Shows that the input is refused as it stands, so the later success is due to the normalising
  // step.
  ASSERT_FALSE(ToStruct(input).has_value());
  auto [out, err] = serializeViaJSON(input);
  ASSERT_FALSE(err.has_value()) << err->message();
  auto s = ToStruct(out);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const pb::Value& rows = s->fields().at("rows");
  // Fatal, because the next line reads the item at index 1.
  ASSERT_EQ(rows.list_value().values_size(), 2);
  EXPECT_EQ(rows.list_value().values(1).struct_value().fields().at("a").number_value(), 2.0);
}

TEST(SerializeViaJson, InvalidUtf8ConvertsAfterNormalising) {
  // The byte 0xe9 opens a three-byte sequence that never continues, so it is replaced by a single
  // U+FFFD.
  const ValueMap input{{"text", std::string("caf\xe9")}};
  ASSERT_FALSE(ToStruct(input).has_value());
  auto [out, err] = serializeViaJSON(input);
  ASSERT_FALSE(err.has_value());
  auto s = ToStruct(out);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->fields().at("text").string_value(), "caf\uFFFD");
}

TEST(SerializeViaJson, FailureReturnsTheInputUnchanged) {
  struct Case {
    std::string name;
    Value bad;
    std::string want;
  };
  // JSON has no way to write NaN or infinity, and "0x10" does not follow its number grammar. The
  // error has to surface from inside nested lists and maps too.
  const std::vector<Case> cases = {
      {"NaN", std::nan(""), "JSON serialization error: unsupported value: NaN"},
      {"+Inf", std::numeric_limits<double>::infinity(),
       "JSON serialization error: unsupported value: +Inf"},
      {"-Inf in a nested list",
       ValueList{ValueMap{{"x", -std::numeric_limits<double>::infinity()}}},
       "JSON serialization error: unsupported value: -Inf"},
      {"decimal text that is no JSON number", JsonNumber{"0x10"},
       R"(JSON serialization error: invalid number literal "0x10")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows entry acts as a marker: success would turn it into a ValueList, so finding a
    // MapList afterwards proves that the input itself came back.
    const ValueMap input{{"status", "success"}, {"rows", MapList{{{"a", 1}}}}, {"bad", c.bad}};
    auto [out, err] = serializeViaJSON(input);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.want);
    // Still the typed list: nothing was normalised.
    ASSERT_TRUE(out.at("rows").is<MapList>());
    EXPECT_EQ(out.size(), input.size());
    EXPECT_EQ(out.at("status"), Value("success"));
  }
}

// ---- hasNestedArrays and flattenMap ----

TEST(HasNestedArrays, LooksThroughNestedMapsOnly) {
  struct Case {
    std::string name;
    ValueMap input;
    bool want;
  };
  // Both ValueList and MapList count as arrays even when empty. Only nested maps are searched for
  // more.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"scalars", {{"a", 1}, {"b", "x"}}, false},
      {"top-level list", {{"l", ValueList{}}}, true},
      {"top-level list of maps", {{"l", MapList{}}}, true},
      {"list deep in maps", {{"a", ValueMap{{"b", ValueMap{{"c", ValueList{1}}}}}}}, true},
      {"maps without lists", {{"a", ValueMap{{"b", ValueMap{{"c", 1}}}}}}, false},
      // A list of texts is neither kind of list.
      {"list of texts", {{"l", TextList{"a"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasNestedArrays(c.input), c.want);
  }
}

TEST(FlattenMap, FlattensTheWorkedExample) {
  const ValueMap input{
      {"status", "success"},
      {"a", ValueMap{{"b", 1}, {"g", ValueMap{{"d", "x"}}}}},
      {"l", ValueList{1, ValueMap{{"m", 2}}}},
      {"e", ValueList{}},
  };
  // Nested keys are joined with underscores. A list under "l" is replaced by l_count and one entry
  // per element, and an element that is a map adds its own keys, giving l_1_m. The original list
  // key disappears.
  const ValueMap want{{"status", "success"}, {"a_b", 1}, {"a_g_d", "x"},
                      {"l_count", 2},        {"l_0", 1}, {"l_1_m", 2},
                      {"e_count", 0}};
  LogCapture logs;
  EXPECT_EQ(flattenMap(input), want);
  // Keys are visited in order, so e is logged before l. The map "a" holds no lists and gives no
  // line.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "İnteface array düzleştiriliyor: e (eleman sayısı: 0)",
                              "İnteface array düzleştiriliyor: l (eleman sayısı: 2)",
                          }));
}

TEST(FlattenMap, FlattensListsOfMapsAtEveryLevel) {
  const ValueMap input{
      {"rows", MapList{{{"id", 1}, {"tags", ValueList{"a"}}}, {{"id", 2}}}},
      {"db", ValueMap{{"tables", MapList{{{"name", "t1"}}}},
                      {"sizes", ValueList{10, ValueMap{{"x", 1}}}},
                      {"deep", ValueMap{{"files", MapList{{{"f", "a.log"}}, {{"f", "b.log"}}}}}}}},
  };
  // Lists in nested maps are expanded like top-level ones, but a list found inside a list element
  // stays whole, as rows_0_tags shows.
  const ValueMap want{
      {"rows_count", 2},
      {"rows_0_id", 1},
      // Values from list elements are stored as they are.
      {"rows_0_tags", ValueList{"a"}},
      {"rows_1_id", 2},
      {"db_tables_count", 1},
      {"db_tables_0_name", "t1"},
      {"db_sizes_count", 2},
      {"db_sizes_0", 10},
      {"db_sizes_1_x", 1},
      {"db_deep_files_count", 2},
      {"db_deep_files_0_f", "a.log"},
      {"db_deep_files_1_f", "b.log"},
  };
  LogCapture logs;
  EXPECT_EQ(flattenMap(input), want);
  const std::vector<std::string>& lines = logs.lines();
  // The first line is the free-form diagnostic for db.tables.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("db"), std::string::npos);
  EXPECT_NE(lines[0].find("tables"), std::string::npos);
  EXPECT_EQ(lines[1], "İç içe map düzleştiriliyor: db");
  EXPECT_EQ(lines[2], "Array düzleştiriliyor: db_deep_files (eleman sayısı: 2)");
  EXPECT_EQ(lines[3], "Array düzleştiriliyor: db_tables (eleman sayısı: 1)");
  EXPECT_EQ(lines[4], "Array düzleştiriliyor: rows (eleman sayısı: 2)");
  // The list left in rows_0_tags is a ValueList, which a Struct can hold. The capture is still
  // active, so this call adds to the same vector and has to come after the checks on lines.
  EXPECT_TRUE(ToStruct(flattenMap(input)).has_value());
}

TEST(FlattenMap, KeepsTheFourIdentifyingKeysWhole) {
  const ValueMap input{
      {"status", ValueMap{{"a", 1}}},
      {"analysis_timestamp", ValueList{1, 2}},
      {"database_name", MapList{{{"n", "x"}}}},
      {"server_name", "srv"},
      {"other", ValueMap{{"a", 1}}},
  };
  // Starting from a copy of the input states that the protected keys keep their exact value and
  // type, whether map, list or text. Only "other" is flattened.
  ValueMap want = input;
  want.erase("other");
  want["other_a"] = 1;
  EXPECT_EQ(flattenMap(input), want);
}

TEST(FlattenMap, EmptyTopLevelListYieldsOnlyItsCount) {
  // Both list types give a count of zero, and the original key is not kept.
  EXPECT_EQ(flattenMap({{"e", ValueList{}}}), (ValueMap{{"e_count", 0}}));
  EXPECT_EQ(flattenMap({{"e", MapList{}}}), (ValueMap{{"e_count", 0}}));
}

// ---- text and time helpers ----

TEST(Quote, EscapesLikeFormattedQuotes) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The case with a zero byte passes its length, because the literal would otherwise end there.
  // Bytes that are not valid UTF-8 are escaped one by one, while valid multi-byte text stays
  // readable.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x00\x07\x1b\x7f", 4), R"("\x00\a\x1b\x7f")"},
      {"Türkçe €", R"("Türkçe €")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      // An overlong encoding of '/' is two invalid bytes.
      {"\xc0\xaf", R"("\xc0\xaf")"},
  };
  for (const auto& c : cases) {
    // Traces the expected text because the input may hold control or invalid bytes, whereas the
    // escaped form can be printed.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(IsValidUtf8(""));
  // Covers sequences of two, three and four bytes, the last being the highest code point there is.
  EXPECT_TRUE(IsValidUtf8("ğ€\U0010FFFF"));
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(IsValidUtf8("\xe0\x80\xaf"));      // overlong
}

TEST(Base64Encode, UsesTheStandardAlphabetWithPadding) {
  // The inputs cover two, one and no padding characters. The bytes fb ff split into the values 62,
  // 63 and 60, which reach the + and / that the URL-safe alphabet replaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(Base64Encode(input), want) << input;
}

TEST(FormatRFC3339, UsesWholeSecondsAndTheGivenOffset) {
  EXPECT_EQ(FormatRFC3339(kTime, hours(3)), "2024-05-01T13:45:00+03:00");
  EXPECT_EQ(FormatRFC3339(kTime, seconds(0)), "2024-05-01T10:45:00Z");
  // Eleven hours back from 10:45 crosses midnight, so the date has to change as well as the time.
  EXPECT_EQ(FormatRFC3339(kTime, -(hours(11))), "2024-04-30T23:45:00-11:00");
  // This instant is 0.1 seconds before the epoch. Whole seconds must be rounded down; cutting
  // towards zero would print 1970-01-01T00:00:00Z.
  EXPECT_EQ(FormatRFC3339(sys_days{1969y / December / 31} + 23h + 59min + 59s + 900ms, 0s),
            "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Nano(kTime, hours(3)), "2024-05-01T13:45:00.5+03:00");
  // A fraction of zero is left out entirely, with no trailing point.
  EXPECT_EQ(FormatRFC3339Nano(sys_days{2024y / May / 1}, 0s), "2024-05-01T00:00:00Z");
  // The start of the clock: its whole seconds no longer fit in nanoseconds.
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point::min(), 0s),
            "1677-09-21T00:12:43.145224192Z");
}

TEST(FormatRFC3339, LocalUsesTheMachineZone) {
  const char* old = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer from getenv. After this, old is only
  // tested for null, to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no daylight saving
  // Makes the C library read TZ again; it may otherwise keep using the zone it loaded earlier.
  tzset();
  const std::string east = FormatRFC3339Local(kTime);
  setenv("TZ", "UTC0", 1);
  tzset();
  const std::string utc = FormatRFC3339Local(kTime);
  // The zone is restored before the results are checked, so a failing check cannot leave the
  // changed zone to later tests.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(east, "2024-05-01T13:45:00+03:00");
  EXPECT_EQ(utc, "2024-05-01T10:45:00Z");
}

}  // namespace
}  // namespace nodewarden::reporter
