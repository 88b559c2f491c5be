/*
 * Tests the JSON support: JsonHandler parses text whose root must be an object or an array into a
 * JsonValue tree, and on any failure it is invalid with a null root. Typed accessors on JsonValue
 * and keyed getters on JsonHandler throw MismatchedType when the stored type differs. The IfAvail
 * lookups return false and leave their output unchanged when a member is missing.
 * JsonHandler::JsonEncode writes compact text, with members in map key order and numbers formatted
 * as printf %g formats them. The tests also check the 501-container nesting limit on small thread
 * stacks, very large inputs, deep copies and moves, and that neither the C++ nor the C locale
 * changes results.
 */
#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <locale>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qova/JsonHandler.h"
#include "qova/JsonValue.h"

namespace TavroQOVA {
namespace {

using ozmund::serialize::MismatchedType;
// A std::map, so member names are unique and sorted; the encoder writes members in this order.
typedef std::map<std::string, JsonValue> Members;
typedef std::vector<JsonValue> Elements;

// The exact what() text that every type-mismatch test compares against.
const char* const kMismatchText =
    "Require failure: The invoked JsonValue method assumes a value type does not match the "
    "object's actual type";

// Nested(3, "[", "]") gives "[[[]]]": all openers, then all closers. The reserve is exactly the
// final length.
std::string Nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()));
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Encodes into a fresh string, so each result holds only this value's text.
std::string Encode(const JsonValue& value) {
  std::string text;
  JsonHandler::JsonEncode(value, text);
  return text;
}

// A worker thread's stack as hosts commonly size it. The reader's descent to
// the nesting limit needs under 100 KiB optimised and about 512 KiB
// unoptimised; the sanitizers inflate its frames up to fortyfold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const std::size_t kSmallStack = 16 << 20;
#else
const std::size_t kSmallStack = 1 << 20;
#endif

// Runs `body` on a thread with a small stack, as host applications give
// their worker threads, and fails the test if the thread did not finish.
void OnSmallStack(std::size_t stackBytes, const std::function<void()>& body) {
  // The stack size is set through boost thread attributes; std::thread has no way to set it.
  boost::thread::attributes attributes;
  attributes.set_stack_size(stackBytes);
  bool finished = false;
  boost::thread worker(attributes, [&] {
    body();
    finished = true;
  });
  // finished is read only after join, which orders the worker's write before this read.
  worker.join();
  EXPECT_TRUE(finished);
}

// ---------------------------------------------------------------- parsing

TEST(JsonParse, AcceptsOnlyWellFormedObjectOrArrayRoots) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The texts that contain NUL are built with an explicit length, so the NUL and what follows it
  // are part of the input.
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {" \t\r\n{\"a\":[1,2,{}]}\n ", true},
      {"42", false},  // the root must be an object or an array
      {"\"text\"", false},
      {"null", false},
      {"true", false},
      {"", false},
      {"   \n", false},
      {"{} x", false},  // trailing garbage
      {"{}{}", false},
      {"[1,2", false},  // truncated
      {"{\"a\":", false},
      {"{\"a\"", false},
      {"[\"abc", false},
      {"{\"a\":}", false},  // malformed
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{'a':1}", false},
      {"[1,]", false},
      {"[01]", false},
      {"[1e400]", false},  // beyond double
      {"[NaN]", false},
      {"[Infinity]", false},
      {"// note\n{}", false},
      {"[\"\\uD800\"]", false},  // lone surrogate escape
      {"[\"\\x\"]", false},
      {"[\"a\tb\"]", false},              // raw control character in a string
      {std::string("{}\0{}", 4), false},  // text after a NUL byte
      {std::string("[\"a\0b\"]", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    JsonHandler handler(c.text);
    EXPECT_EQ(handler.isValid(), c.valid);
    // A rejected text leaves a null root rather than a partly built tree.
    if (!c.valid) EXPECT_EQ(handler.GetValue().GetType(), JsonValue::NullType);
  }
}

TEST(JsonParse, BuildsEveryValueType) {
  JsonHandler handler(
      "{\"obj\":{\"k\":\"v\"},\"arr\":[null,true,false,-0.5,\"s\"],\"int\":-42,"
      "\"big\":18446744073709551615,\"min\":-9223372036854775808,\"u\":4294967295,"
      "\"exp\":1.5e-3,\"esc\":\"a\\\"b\\\\c\\/d\\n\\u00e9\\u0000z\\ud83d\\ude00\"}");
  ASSERT_TRUE(handler.isValid());
  JsonValue& root = handler.GetValue();
  ASSERT_EQ(root.GetType(), JsonValue::ObjectType);
  EXPECT_EQ(root["obj"]["k"].GetString(), "v");

  const Elements& arr = root["arr"].GetList();
  ASSERT_EQ(arr.size(), 5u);
  EXPECT_EQ(arr[0].GetType(), JsonValue::NullType);
  EXPECT_TRUE(arr[1].GetBool());
  EXPECT_FALSE(arr[2].GetBool());
  EXPECT_EQ(arr[3].GetNumber(), -0.5);
  EXPECT_EQ(arr[4].GetString(), "s");

  EXPECT_EQ(root["int"].GetNumber(), -42.0);
  // 2^64-1 is not representable as a double; the parsed value and this literal both round to 2^64,
  // so the comparison is exact.
  EXPECT_EQ(root["big"].GetNumber(), 18446744073709551615.0);
  EXPECT_EQ(root["min"].GetNumber(), -9223372036854775808.0);
  EXPECT_EQ(root["u"].GetNumber(), 4294967295.0);
  EXPECT_DOUBLE_EQ(root["exp"].GetNumber(), 0.0015);
  const char decoded[] = "a\"b\\c/d\n\xC3\xA9\0z\xF0\x9F\x98\x80";
  EXPECT_EQ(root["esc"].GetString(), std::string(decoded, sizeof decoded - 1));
}

TEST(JsonParse, RepeatedMemberKeepsItsLastValue) {
  JsonHandler handler(
      "{\"a\":1,\"b\":{\"x\":[1,2]},\"a\":\"two\",\"b\":null,\"c\":[],\"c\":{\"y\":true}}");
  ASSERT_TRUE(handler.isValid());
  const Members& members = handler.GetValue().GetMap();
  // Six members are written but only three names are distinct; each keeps its last value even when
  // that value has a different type, as "b" and "c" show.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.at("a").GetString(), "two");
  EXPECT_EQ(members.at("b").GetType(), JsonValue::NullType);
  EXPECT_TRUE(members.at("c").GetMap().at("y").GetBool());
}

TEST(JsonParse, NestedContainersKeepTheirOwnElements) {
  // Elements of arrays open at the same time, and arrays that end empty or
  // are followed by siblings, each land in their own array. The texts are
  // already compact with members in key order, so each must encode back to
  // itself.
  const char* const texts[] = {
      "[[]]",
      "[[],[[]],[]]",
      "[1,[2,[3,4],5],6]",
      "[[1,2],[3],[],[4,[5,[6]]]]",
      "{\"a\":[1,{\"b\":[2,[3]],\"c\":[]},[4]],\"d\":[5]}",
      "[{\"a\":[[1],2]},{\"a\":[]},[{\"b\":[3]}]]",
      "{\"a\":[1],\"b\":{\"c\":[[2,3],4]}}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    JsonHandler handler(text);
    ASSERT_TRUE(handler.isValid());
    // These texts are compact and in key order, so an exact match shows that no element moved
    // between arrays.
    EXPECT_EQ(Encode(handler.GetValue()), text);
  }
  // A repeated name whose values are arrays: the last array, whole.
  JsonHandler repeated("{\"a\":[1,2,3],\"a\":[[4],5],\"b\":[6],\"b\":[]}");
  ASSERT_TRUE(repeated.isValid());
  EXPECT_EQ(Encode(repeated.GetValue()), "{\"a\":[[4],5],\"b\":[]}");
}

TEST(JsonParse, EmptyMemberNameIsAnOrdinaryName) {
  JsonHandler handler("{\"\":\"value\",\"next\":\"\"}");
  ASSERT_TRUE(handler.isValid());
  EXPECT_TRUE(handler.Has(""));
  EXPECT_EQ(handler.GetString(""), "value");
  EXPECT_EQ(handler.GetString("next"), "");
}

TEST(JsonParse, BytesThatAreNotUtf8PassThroughUnchanged) {
  // The reader does not validate encoding; such bytes must survive a round
  // trip rather than crash or vanish.
  const std::string raw = "\xFF\xC3(\xE2\x28\xA1\x80";
  // The invalid bytes are used both as a member name and as a string value.
  JsonHandler handler("{\"" + raw + "\":[\"" + raw + "\"]}");
  ASSERT_TRUE(handler.isValid());
  EXPECT_EQ(handler.GetValue()[raw][0].GetString(), raw);
  EXPECT_EQ(Encode(handler.GetValue()), "{\"" + raw + "\":[\"" + raw + "\"]}");
}

// `levels` containers, each holding the next; objects hold it as member "k".
std::string Chain(std::size_t levels, bool (*isObject)(std::size_t level)) {
  // Chain(3, odd levels are objects) gives "[{\"k\":{}}]": level 0 opens "[", level 1 opens
  // "{\"k\":", and the innermost object has nothing to hold, so it opens as "{" and stays empty.
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    if (!isObject(i))
      open += "[";
    else
      open += i + 1 < levels ? "{\"k\":" : "{";
  }
  // Counts down, so the innermost container closes first.
  for (std::size_t i = levels; i-- > 0;) close += isObject(i) ? "}" : "]";
  return open + close;
}

TEST(JsonParse, NestingLimitIs501Containers) {
  // Three shapes: all arrays, all objects, and alternating with an array at level 0.
  bool (*const shapes[])(std::size_t) = {
      [](std::size_t) { return false; },
      [](std::size_t) { return true; },
      [](std::size_t level) { return level % 2 == 1; },
  };
  for (auto shape : shapes) {
    // A four-level sample shows which shape failed without printing 501 levels.
    SCOPED_TRACE(Chain(4, shape));
    EXPECT_TRUE(JsonHandler(Chain(501, shape)).isValid());
    EXPECT_FALSE(JsonHandler(Chain(502, shape)).isValid());
  }
}

TEST(JsonParse, HostileNestingIsRejectedOnASmallStack) {
  // Without the limit a million levels would recurse a million times in the
  // reader and the builder; the limit must end the descent early.
  const std::string arrays = Nested(1000000, "[", "]");
  // Each "{\"a\":" opens an object whose only member holds the next object, so the depth check
  // must also apply inside object members.
  const std::string objects = Nested(10000, "{\"a\":", "}");
  // Never closed: the limit must stop the descent before the missing closers are found.
  const std::string unclosed(1000000, '[');
  OnSmallStack(kSmallStack, [&] {
    EXPECT_FALSE(JsonHandler(arrays).isValid());
    EXPECT_FALSE(JsonHandler(objects).isValid());
    EXPECT_FALSE(JsonHandler(unclosed).isValid());
  });
}

TEST(JsonParse, DeepestAcceptedTreeCopiesEncodesAndFreesOnASmallStack) {
  // Each "{\"a\":" opener is 5 characters, so offset 2500 lies between the last opener and the
  // first closer; the inserted "[]" makes 500 objects plus one array, 501 containers, the deepest
  // tree accepted.
  const std::string text = Nested(500, "{\"a\":", "}").insert(500 * 5, "[]");
  OnSmallStack(kSmallStack, [&] {
    JsonHandler handler(text);
    ASSERT_TRUE(handler.isValid());
    // Copying, encoding, assigning and freeing the deepest tree must each fit in the small stack
    // as well as parsing.
    JsonHandler copy(handler);
    EXPECT_EQ(Encode(copy.GetValue()), text);
    JsonValue assigned;
    assigned = copy.GetValue();
    // Freeing the copy's tree must leave assigned whole, which shows assignment made a deep copy.
    copy.GetValue().SetNull();
    EXPECT_EQ(Encode(assigned), text);
  });
}

TEST(JsonParse, GiganticInputsParse) {
  // A single 50 MiB string value.
  const std::string big(50 * 1024 * 1024, 'x');
  JsonHandler stringDoc("[\"" + big + "\"]");
  ASSERT_TRUE(stringDoc.isValid());
  EXPECT_EQ(stringDoc.GetValue()[0].GetString().size(), big.size());

  const std::size_t count = 2000000;
  std::string arrayText = "[";
  // Two million elements; only the first has no leading comma.
  for (std::size_t i = 0; i < count; ++i) arrayText += i ? ",7" : "7";
  arrayText += "]";
  JsonHandler arrayDoc(arrayText);
  ASSERT_TRUE(arrayDoc.isValid());
  ASSERT_EQ(arrayDoc.GetValue().GetList().size(), count);
  EXPECT_EQ(arrayDoc.GetValue()[static_cast<int>(count - 1)].GetNumber(), 7.0);

  // Truncated inside the giant string: invalid, not a crash.
  EXPECT_FALSE(JsonHandler("[\"" + big).isValid());
}

// --------------------------------------------------------------- handler

TEST(JsonHandlerAccess, GettersFollowTheirTypeAndPresenceRules) {
  // The keyed getters work on an object root.
  JsonHandler handler(
      "{\"flag\":true,\"neg\":-7.9,\"pos\":7.9,\"huge\":1e12,\"tiny\":-1e12,\"name\":\"n\"}");
  ASSERT_TRUE(handler.isValid());

  EXPECT_TRUE(handler.Has("flag"));
  EXPECT_FALSE(handler.Has("missing"));
  EXPECT_TRUE(handler.GetBool("flag"));
  EXPECT_EQ(handler.GetNumber("neg"), -8);  // rounded down, not toward zero
  EXPECT_EQ(handler.GetNumber("pos"), 7);
  // Out of the 32-bit range: clamped rather than undefined.
  EXPECT_EQ(handler.GetNumber("huge"), 2147483647L);
  EXPECT_EQ(handler.GetNumber("tiny"), -2147483648L);
  EXPECT_EQ(handler.GetString("name"), "n");

  // A missing member under GetBool is expected to throw a std::runtime_error with this text, while
  // the number and string getters report a missing member as MismatchedType.
  try {
    handler.GetBool("missing");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tried to GetBool from invalid JSON Doc");
  }
  EXPECT_THROW(handler.GetBool("name"), MismatchedType);
  EXPECT_THROW(handler.GetNumber("missing"), MismatchedType);
  EXPECT_THROW(handler.GetNumber("flag"), MismatchedType);
  EXPECT_THROW(handler.GetString("missing"), MismatchedType);
  EXPECT_THROW(handler.GetString("neg"), MismatchedType);

  bool flag = false;
  long number = 99;
  std::string text = "unchanged";
  EXPECT_TRUE(handler.GetBoolIfAvail("flag", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(handler.GetNumberIfAvail("neg", number));
  EXPECT_EQ(number, -8);
  // When the member is missing the lookup returns false and leaves the output untouched, but a
  // wrong type still throws.
  EXPECT_FALSE(handler.GetStringIfAvail("missing", text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_FALSE(handler.GetNumberIfAvail("missing", number));
  // Still -8 from the successful lookup above.
  EXPECT_EQ(number, -8);
  EXPECT_THROW(handler.GetStringIfAvail("flag", text), MismatchedType);
  EXPECT_THROW(handler.GetBoolIfAvail("name", flag), MismatchedType);
}

TEST(JsonHandlerAccess, RootThatIsNotAnObjectRaisesMismatchedType) {
  // "not json" is invalid, which leaves a null root; "[1,2]" is a valid array root. Keyed access
  // on either root throws.
  for (const char* text : {"not json", "[1,2]"}) {
    SCOPED_TRACE(text);
    JsonHandler handler(text);
    bool flag;
    EXPECT_THROW(handler.Has("a"), MismatchedType);
    EXPECT_THROW(handler.GetBool("a"), MismatchedType);
    EXPECT_THROW(handler.GetBoolIfAvail("a", flag), MismatchedType);
  }
}

TEST(JsonHandlerAccess, CopiesAreIndependent) {
  JsonHandler original("{\"a\":[1]}");
  JsonHandler copy(original);
  copy.GetValue()["a"].GetList().emplace_back(2.0);
  EXPECT_EQ(original.GetValue()["a"].GetList().size(), 1u);

  JsonHandler invalid("");
  // Assignment carries the source's validity, so the copy becomes invalid with a null root, and
  // the reverse assignment below makes a valid document.
  copy = invalid;
  EXPECT_FALSE(copy.isValid());
  EXPECT_EQ(copy.GetValue().GetType(), JsonValue::NullType);
  invalid = original;
  EXPECT_TRUE(invalid.isValid());
  EXPECT_EQ(Encode(invalid.GetValue()), "{\"a\":[1]}");
}

// ----------------------------------------------------------------- values

TEST(JsonValueModel, ConstructorsMakeTheirType) {
  struct Case {
    JsonValue value;
    JsonValue::Type type;
    const char* encoded;
  };
  const Case cases[] = {
      {JsonValue(), JsonValue::NullType, "null"},
      {JsonValue(true), JsonValue::BoolType, "true"},
      {JsonValue(2.5), JsonValue::NumberType, "2.5"},
      {JsonValue("c"), JsonValue::StringType, "\"c\""},
      {JsonValue(static_cast<const char*>(nullptr)), JsonValue::StringType, "\"\""},
      {JsonValue(std::string("s")), JsonValue::StringType, "\"s\""},
      {JsonValue(Members{{"k", JsonValue(1.0)}}), JsonValue::ObjectType, "{\"k\":1}"},
      {JsonValue(Elements{JsonValue(), JsonValue(false)}), JsonValue::ArrayType, "[null,false]"},
      {JsonValue(JsonValue::ObjectType), JsonValue::ObjectType, "{}"},
      {JsonValue(JsonValue::ArrayType), JsonValue::ArrayType, "[]"},
      {JsonValue(JsonValue::StringType), JsonValue::StringType, "\"\""},
      {JsonValue(JsonValue::NumberType), JsonValue::NumberType, "0"},
      {JsonValue(JsonValue::BoolType), JsonValue::BoolType, "false"},
      {JsonValue(JsonValue::NullType), JsonValue::NullType, "null"},
      {JsonValue::Null(), JsonValue::NullType, "null"},
      {JsonValue::True(), JsonValue::BoolType, "true"},
      {JsonValue::False(), JsonValue::BoolType, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(c.value.GetType(), c.type);
    EXPECT_EQ(Encode(c.value), c.encoded);
  }
  // True() returns the same object on every call.
  EXPECT_EQ(&JsonValue::True(), &JsonValue::True());
}

TEST(JsonValueModel, AccessorsRaiseMismatchedTypeOnOtherTypes) {
  const JsonValue samples[] = {JsonValue(JsonValue::ObjectType),
                               JsonValue(JsonValue::ArrayType),
                               JsonValue("s"),
                               JsonValue(1.0),
                               JsonValue(true),
                               JsonValue()};
  for (const JsonValue& sample : samples) {
    // A mutable copy, so that the non-const overloads are checked alongside the const ones through
    // constant.
    JsonValue value(sample);
    const JsonValue& constant = value;
    const JsonValue::Type type = value.GetType();
    SCOPED_TRACE(static_cast<int>(type));
    // When the type matches, the call must not throw; otherwise it must throw an ozmund::Exception
    // whose dynamic type is MismatchedType and whose text is kMismatchText.
    auto check = [&](bool matches, const std::function<void()>& call) {
      if (matches) {
        EXPECT_NO_THROW(call());
        return;
      }
      try {
        call();
        ADD_FAILURE() << "no exception";
      } catch (const ozmund::Exception& e) {
        EXPECT_NE(dynamic_cast<const MismatchedType*>(&e), nullptr);
        EXPECT_STREQ(e.what(), kMismatchText);
      }
    };
    check(type == JsonValue::BoolType, [&] { constant.GetBool(); });
    check(type == JsonValue::NumberType, [&] { constant.GetNumber(); });
    check(type == JsonValue::StringType, [&] { constant.GetString(); });
    check(type == JsonValue::StringType, [&] { value.GetString(); });
    check(type == JsonValue::ObjectType, [&] { constant.GetMap(); });
    check(type == JsonValue::ObjectType, [&] { value.GetMap(); });
    check(type == JsonValue::ArrayType, [&] { constant.GetList(); });
    check(type == JsonValue::ArrayType, [&] { value.GetList(); });
    check(type == JsonValue::ObjectType, [&] { Find(constant, "k"); });
    check(type == JsonValue::ObjectType, [&] { Find(value, "k"); });
    // A name index throws on every non-object type, null included; it does not turn null into an
    // object.
    check(type == JsonValue::ObjectType, [&] { value["k"]; });
    // Integer indexing of arrays is covered by the indexing test; on every other type it must
    // throw.
    if (type != JsonValue::ArrayType) {
      check(false, [&] { value[0]; });
      check(false, [&] { constant[0]; });
    }
  }
}

TEST(JsonValueModel, IndexingRules) {
  JsonValue object(JsonValue::ObjectType);
  // A name index on an object adds a missing name as a null member.
  object["x"];
  ASSERT_EQ(object.GetMap().size(), 1u);
  EXPECT_EQ(object.GetMap().at("x").GetType(), JsonValue::NullType);

  JsonValue array(Elements{JsonValue(1.0), JsonValue(2.0)});
  const JsonValue& constant = array;
  EXPECT_EQ(array[1].GetNumber(), 2.0);
  EXPECT_EQ(constant[0].GetNumber(), 1.0);
  // Negative indexes, including INT_MIN, do not wrap around; like an index equal to the size, they
  // throw std::out_of_range.
  for (int index : {-1, 2, std::numeric_limits<int>::min()}) {
    try {
      array[index];
      ADD_FAILURE() << index;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Index into JsonValue array is out of bounds");
    }
    EXPECT_THROW(constant[index], std::out_of_range);
  }
  EXPECT_THROW(array["x"], MismatchedType);
}

TEST(JsonValueModel, CopiesAreDeepAndMovesLeaveNull) {
  JsonValue original(Members{{"list", JsonValue(Elements{JsonValue("a")})}});
  JsonValue copy(original);
  // Changing the copy's nested string and adding a member must leave the original's encoding
  // unchanged.
  copy["list"][0].GetString() = "changed";
  copy["added"] = JsonValue(true);
  EXPECT_EQ(Encode(original), "{\"list\":[\"a\"]}");

  JsonValue assigned;
  assigned = original;
  assigned = assigned;  // self-assignment keeps the value
  EXPECT_EQ(Encode(assigned), "{\"list\":[\"a\"]}");

  JsonValue moved(std::move(copy));
  EXPECT_EQ(copy.GetType(), JsonValue::NullType);
  // Keys come out sorted, so "added" precedes "list".
  EXPECT_EQ(Encode(moved), "{\"added\":true,\"list\":[\"changed\"]}");
  assigned = std::move(moved);
  EXPECT_EQ(moved.GetType(), JsonValue::NullType);
  EXPECT_EQ(Encode(assigned), "{\"added\":true,\"list\":[\"changed\"]}");
}

TEST(JsonValueModel, ReplacingAValueWithPartOfItselfIsSafe) {
  // The source lives inside the payload being replaced: it must be copied or
  // detached before that payload is released.
  JsonValue value(Members{{"child", JsonValue(Members{{"leaf", JsonValue("x")}})}});
  // value["child"] refers into the very map that this assignment replaces.
  value = value["child"];
  EXPECT_EQ(Encode(value), "{\"leaf\":\"x\"}");

  value = JsonValue(Members{{"child", JsonValue(Elements{JsonValue(1.0)})}});
  value = std::move(value["child"]);
  EXPECT_EQ(Encode(value), "[1]");

  value = JsonValue(Members{{"m", JsonValue(Members{{"k", JsonValue(2.0)}})}});
  value.SetMap(value["m"].GetMap());
  EXPECT_EQ(Encode(value), "{\"k\":2}");

  value = JsonValue(Elements{JsonValue(Elements{JsonValue("e")})});
  value.SetList(value[0].GetList());
  EXPECT_EQ(Encode(value), "[\"e\"]");

  value = JsonValue("self");
  value.SetString(value.GetString());
  EXPECT_EQ(value.GetString(), "self");
}

TEST(JsonValueModel, SettersReplaceThePayload) {
  // Each setter replaces the payload and its type, whatever type was there before.
  JsonValue value(Members{{"k", JsonValue(1.0)}});
  value.SetString("s");
  EXPECT_EQ(value.GetString(), "s");
  value.SetNumber(3);
  EXPECT_EQ(value.GetNumber(), 3.0);
  value.SetList(Elements{JsonValue(true)});
  EXPECT_EQ(Encode(value), "[true]");
  value.SetBool(false);
  EXPECT_FALSE(value.GetBool());
  value.SetMap(Members{{"z", JsonValue()}});
  EXPECT_EQ(Encode(value), "{\"z\":null}");
  value.SetNull();
  EXPECT_EQ(value.GetType(), JsonValue::NullType);
}

// Find works on a JsonValue or directly on Members and returns a map iterator; names must match
// exactly, with no change of case, no prefix match and no trimming.
TEST(JsonValueModel, FindReturnsTheMemberOrEnd) {
  JsonValue value(Members{{"a", JsonValue(1.0)}, {"ab", JsonValue(2.0)}});
  const JsonValue& constant = value;
  Members& members = value.GetMap();
  const Members& constMembers = members;

  EXPECT_EQ(Find(value, "ab")->second.GetNumber(), 2.0);
  EXPECT_EQ(Find(constant, "a")->second.GetNumber(), 1.0);
  EXPECT_EQ(Find(members, "a"), members.find("a"));
  EXPECT_EQ(Find(constMembers, "ab"), constMembers.find("ab"));
  // Find on a JsonValue returns an iterator into the value's own map, so it compares with that
  // map's end().
  EXPECT_EQ(Find(value, "A"), members.end());
  EXPECT_EQ(Find(constant, "b"), constMembers.end());
  EXPECT_EQ(Find(members, ""), members.end());
  EXPECT_EQ(Find(constMembers, "a "), constMembers.end());
  Find(value, "a")->second.SetNumber(5);
  EXPECT_EQ(value["a"].GetNumber(), 5.0);
}

// Eight threads make the first calls to the shared constants at the same time; even-numbered
// threads take Null, odd-numbered ones False.
TEST(JsonValueModel, ConstantsAreSafeToCreateFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<const JsonValue*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      seen[i] = i % 2 ? &JsonValue::False() : &JsonValue::Null();
      EXPECT_EQ(JsonValue::True().GetBool(), true);
    });
  for (std::thread& thread : threads) thread.join();
  // Each thread must have seen the same address that the main thread sees afterwards.
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], i % 2 ? &JsonValue::False() : &JsonValue::Null());
  EXPECT_FALSE(JsonValue::False().GetBool());
}

// ------------------------------------------------------ IfAvailable lookups

struct LookupCase {
  const char* name;
  JsonValue member;
  // The expected result of GetDoubleIfAvailable, then of GetIntIfAvailable.
  bool doubleOk;
  double doubleValue;
  bool intOk;
  int intValue;
};

std::vector<LookupCase> LookupCases() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"number", JsonValue(12.5), true, 12.5, true, 12},
      {"negative number", JsonValue(-7.9), true, -7.9, true, -7},
      {"text 12.5", JsonValue("12.5"), true, 12.5, true, 12},
      {"text 7.9", JsonValue("7.9"), true, 7.9, true, 7},
      {"text -7.9", JsonValue("-7.9"), true, -7.9, true, -7},
      {"text 1.500", JsonValue("1.500"), true, 1.5, true, 1},
      {"text +4", JsonValue("+4"), true, 4, true, 4},
      {"text 1e3", JsonValue("1e3"), true, 1000, true, 1000},
      {"text inf", JsonValue("inf"), true, inf, false, 0},
      {"text -Infinity", JsonValue("-Infinity"), true, -inf, false, 0},
      {"text 3e9", JsonValue("3e9"), true, 3e9, false, 0},
      {"text -2147483648.9", JsonValue("-2147483648.9"), true, -2147483648.9, true,
       std::numeric_limits<int>::min()},
      {"text 1e", JsonValue("1e"), false, 0, false, 0},
      {"text leading blank", JsonValue(" 12"), false, 0, false, 0},
      {"text trailing blank", JsonValue("12 "), false, 0, false, 0},
      {"text 12,5", JsonValue("12,5"), false, 0, false, 0},
      {"text 1,000", JsonValue("1,000"), false, 0, false, 0},
      {"text abc", JsonValue("abc"), false, 0, false, 0},
      {"empty text", JsonValue(""), false, 0, false, 0},
      {"bool", JsonValue(true), false, 0, false, 0},
      {"null", JsonValue(), false, 0, false, 0},
      {"object", JsonValue(JsonValue::ObjectType), false, 0, false, 0},
  };
}

void CheckLookups() {
  for (const LookupCase& c : LookupCases()) {
    SCOPED_TRACE(c.name);
    JsonValue object(JsonValue::ObjectType);
    // Each case gets a fresh object with the value under "m"; the outputs start at -1, so a failed
    // lookup must leave them at -1.
    object["m"] = c.member;
    double d = -1;
    int i = -1;
    EXPECT_EQ(object.GetDoubleIfAvailable("m", d), c.doubleOk);
    EXPECT_EQ(d, c.doubleOk ? c.doubleValue : -1);
    EXPECT_EQ(object.GetIntIfAvailable("m", i), c.intOk);
    EXPECT_EQ(i, c.intOk ? c.intValue : -1);
  }
  // NaN never equals itself, so this case is checked with isnan outside the table; NaN has no int
  // value, so i keeps its 5.
  JsonValue object(Members{{"n", JsonValue("nan")}});
  double d = 0;
  EXPECT_TRUE(object.GetDoubleIfAvailable("n", d));
  EXPECT_TRUE(std::isnan(d));
  int i = 5;
  EXPECT_FALSE(object.GetIntIfAvailable("n", i));
  EXPECT_EQ(i, 5);
}

TEST(JsonValueLookup, NumbersFromNumberAndTextMembers) { CheckLookups(); }

// A numpunct facet with a decimal comma and a dot thousands separator every three digits.
struct DecimalComma : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(JsonValueLookup, HostLocaleWithDecimalCommaChangesNothing) {
  // Replaces the global C++ locale for the lookups and then restores the previous one; the checks
  // use EXPECT, so a failure does not skip the restore.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
  CheckLookups();
  std::locale::global(previous);
}

TEST(JsonValueLookup, MissingMembersAndNonObjectsGiveFalse) {
  JsonValue object(Members{{"s", JsonValue("text")}, {"n", JsonValue(1.0)}});
  std::string text = "unchanged";
  double d = -1;
  int i = -1;
  EXPECT_TRUE(object.GetStringValueIfAvailable("s", text));
  EXPECT_EQ(text, "text");
  text = "unchanged";
  // A number member is not a string, so the string lookup fails and text stays unchanged.
  EXPECT_FALSE(object.GetStringValueIfAvailable("n", text));
  EXPECT_FALSE(object.GetStringValueIfAvailable("missing", text));
  EXPECT_FALSE(object.GetDoubleIfAvailable("missing", d));
  EXPECT_FALSE(object.GetIntIfAvailable("missing", i));
  EXPECT_EQ(text, "unchanged");

  JsonValue* member = nullptr;
  ASSERT_TRUE(object.GetMapValueIfAvailable("n", member));
  // The pointer refers to the member inside the object, so a change made through it shows in the
  // object.
  member->SetNumber(9);
  EXPECT_EQ(object["n"].GetNumber(), 9.0);
  EXPECT_FALSE(object.GetMapValueIfAvailable("missing", member));
  // On failure the pointer is set to null rather than left as it was.
  EXPECT_EQ(member, nullptr);

  for (const JsonValue& other :
       {JsonValue(Elements{JsonValue("s")}), JsonValue("s"), JsonValue()}) {
    JsonValue value(other);
    // Preset to a non-null address, so the null checked below shows that the lookup wrote it.
    member = &value;
    EXPECT_FALSE(value.GetMapValueIfAvailable("s", member));
    EXPECT_EQ(member, nullptr);
    EXPECT_FALSE(value.GetStringValueIfAvailable("s", text));
    EXPECT_FALSE(value.GetDoubleIfAvailable("s", d));
    EXPECT_FALSE(value.GetIntIfAvailable("s", i));
  }
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(d, -1);
  EXPECT_EQ(i, -1);
}

// --------------------------------------------------------------- encoding

TEST(JsonEncoding, NumbersUsePercentG) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double number;
    const char* text;
  };
  const Case cases[] = {
      {5, "5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1234567, "1.23457e+06"},
      {-1234567, "-1.23457e+06"},
      {100000, "100000"},
      {1000000, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e100, "1e+100"},
      {-0.0, "-0"},
      {2.5e-308, "2.5e-308"},
      {nan, "null"},  // JSON has no text for these
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Encode(JsonValue(c.number)), c.text);
  }
  // NaN is written as null inside arrays as well.
  EXPECT_EQ(Encode(JsonValue(Elements{JsonValue(nan), JsonValue(1.0)})), "[null,1]");
}

TEST(JsonEncoding, NumbersMatchTheCLibraryPercentG) {
  // A fixed seed makes every run test the same numbers.
  std::mt19937_64 random(12345);
  std::vector<double> numbers = {0.0,
                                 1.0,
                                 9.999995,
                                 9.9999949,
                                 999999.5,
                                 0.000099999995,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::min()};
  std::uniform_real_distribution<double> mantissa(-10, 10);
  // Exponents from -320 to 307 cover subnormals up to numbers near the largest double.
  std::uniform_int_distribution<int> exponent(-320, 307);
  for (int i = 0; i < 20000; ++i)
    numbers.push_back(mantissa(random) * std::pow(10.0, exponent(random)));
  for (int i = 0; i < 2000; ++i)  // integers and halves near the digit boundaries
    numbers.push_back(std::floor(mantissa(random) * 2e6) / 2);
  char expected[64];
  for (double number : numbers) {
    std::snprintf(expected, sizeof expected, "%g", number);
    // ASSERT stops at the first mismatch, so one bad number does not flood the output.
    ASSERT_EQ(Encode(JsonValue(number)), expected) << number;
  }
}

TEST(JsonEncoding, HostLocaleWithDecimalCommaChangesNothing) {
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
  std::string text = Encode(JsonValue(Elements{JsonValue(1234.5), JsonValue(0.25)}));
  std::locale::global(previous);
  EXPECT_EQ(text, "[1234.5,0.25]");

  // The C library's decimal point, where the machine has such a locale.
  bool tried = false;
  // Names are tried in order and the first one installed is used; the C locale is set back to "C"
  // before the check.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
    if (!std::setlocale(LC_ALL, name)) continue;
    tried = true;
    text = Encode(JsonValue(Elements{JsonValue(1234.5), JsonValue(0.25)}));
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(text, "[1234.5,0.25]") << name;
    break;
  }
  if (!tried) std::printf("no decimal-comma C locale installed; C library part not exercised\n");
}

TEST(JsonEncoding, StringEscapes) {
  struct Case {
    std::string raw;
    std::string encoded;
  };
  const Case cases[] = {
      {"tab\tctl\x01", "\"tab\\tctl\\u0001\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x0B\x1F", 3), "\"\\u0000\\u000B\\u001F\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"/ \x7F", "\"/ \x7F\""},  // solidus and DEL unchanged
      {"\xC3\xA9\xF0\x9F\x98\x80\xFF",
       "\"\xC3\xA9\xF0\x9F\x98\x80\xFF\""},  // bytes >= 0x80 unchanged
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Encode(JsonValue(c.raw)), c.encoded);
    // Member names follow the same rules.
    EXPECT_EQ(Encode(JsonValue(Members{{c.raw, JsonValue()}})), "{" + c.encoded + ":null}");
  }
}

TEST(JsonEncoding, ContainersAreCompactAndMembersInKeyOrder) {
  JsonValue object(JsonValue::ObjectType);
  object["b"] = JsonValue(1.0);
  object["a"] = JsonValue(Elements{JsonValue(), JsonValue(true), JsonValue(JsonValue::ObjectType),
                                   JsonValue(JsonValue::ArrayType)});
  object["B"] = JsonValue("x");
  object["a b"] = JsonValue(Members{{"z", JsonValue(false)}, {"y", JsonValue(0.5)}});
  // Keys are ordered by byte value: "B" (0x42) sorts before any lowercase name, "a" before "a b"
  // as its prefix, and "a b" before "b".
  EXPECT_EQ(Encode(object),
            "{\"B\":\"x\",\"a\":[null,true,{},[]],\"a b\":{\"y\":0.5,\"z\":false},\"b\":1}");

  std::string out = "previous contents";
  // JsonEncode replaces what the output string held rather than appending to it.
  JsonHandler::JsonEncode(JsonValue(JsonValue::ArrayType), out);
  EXPECT_EQ(out, "[]");
}

TEST(JsonEncoding, ParsedDocumentsRoundTrip) {
  const std::string text =
      "{\"_embedded\":{\"items\":[{\"etag\":\"\\\"e1\\\"\",\"path\":\"/a/b c\",\"size\":1024,"
      "\"tags\":[\"x\",\"y\"]},{\"deleted\":true,\"path\":\"/\\u00e9\\n\",\"size\":0.25}]},"
      "\"cursor\":\"c\\u0001\",\"more\":false,\"x\":null}";
  JsonHandler handler(text);
  ASSERT_TRUE(handler.isValid());
  EXPECT_EQ(Encode(handler.GetValue()),
            "{\"_embedded\":{\"items\":[{\"etag\":\"\\\"e1\\\"\",\"path\":\"/a/b c\",\"size\":1024,"
            "\"tags\":[\"x\",\"y\"]},{\"deleted\":true,\"path\":\"/\xC3\xA9\\n\",\"size\":0.25}]},"
            "\"cursor\":\"c\\u0001\",\"more\":false,\"x\":null}");
}

}  // namespace
}  // namespace TavroQOVA
