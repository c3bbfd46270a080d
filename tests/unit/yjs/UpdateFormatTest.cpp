// The update checker against updates written by the yjs package itself
// (updates.txt, made by make-fixtures.mjs) and against hand-made breakage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/yjs/UpdateFormat.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "01ff" gives the bytes 1 and 255. A trailing odd digit is
// dropped, an empty string gives no bytes, and a pair that does not start with a hex digit makes
// std::stoi throw.
Bytes fromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct Fixture {
    std::string name;
    Bytes update;
};

// A file that cannot be opened gives an empty list rather than an error here, so the caller has to
// check the count. Without the environment variable the path is relative to the working directory.
std::vector<Fixture> fixtures() {
    const char* source = std::getenv("CONVOKE_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/tests/unit/yjs/updates.txt");
    std::vector<Fixture> all;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the last space, so a fixture name may itself contain spaces while the hex may
        // not.
        const auto space = line.rfind(' ');
        all.push_back({line.substr(0, space), fromHex(line.substr(space + 1))});
    }
    return all;
}

TEST(YjsUpdateFormat, UpdatesWrittenByYjsPassInFullAndFailWhenCutOrExtended) {
    const auto all = fixtures();
    // Without this check an empty list would skip the loop and the test would pass. The number has
    // to change along with the fixtures.
    ASSERT_EQ(all.size(), 14u) << "updates.txt is missing or incomplete";
    for (const auto& [name, update] : all) {
        SCOPED_TRACE(name);
        // The message is evaluated only when the expectation fails, so error() is not called on a
        // result that holds a value.
        EXPECT_TRUE(yjs::checkUpdate(update).has_value()) << yjs::checkUpdate(update).error();
        // Tries every proper prefix, from no bytes up to all but the last one.
        for (size_t cut = 0; cut < update.size(); ++cut)
            EXPECT_FALSE(yjs::checkUpdate(std::span(update).first(cut)).has_value()) << cut;
        for (uint8_t extra : {0x00, 0xff}) {
            Bytes longer = update;
            longer.push_back(extra);
            EXPECT_FALSE(yjs::checkUpdate(longer).has_value());
        }
    }
}

// One struct of client 1 at clock 0 under the root type "t", then an empty
// delete set: the frame the cases below put a content into.
Bytes itemUnderRoot(uint8_t info, const Bytes& content) {
    // In order: one client block, one struct, client 1, clock 0, the info byte, then the parent as
    // a root type whose one-byte name is "t". The low five bits of info select the content kind,
    // so 0xdf below gives kind 31.
    Bytes bytes{1, 1, 1, 0, info, 1, 1, 't'};
    bytes.insert(bytes.end(), content.begin(), content.end());
    bytes.push_back(0);
    return bytes;
}

Bytes nestedArrays(int depth) {
    Bytes content{1};  // one value
    // Each level adds an array tag and a length of 1. Depth 2 gives 1, 117, 1, 117, 1, 126, where
    // the closing 126 is a null.
    for (int i = 0; i < depth; ++i) content.insert(content.end(), {117, 1});
    content.push_back(126);
    return itemUnderRoot(8, content);
}

TEST(YjsUpdateFormat, MalformedUpdatesAreRefusedWithTheReason) {
    struct Case {
        const char* name;
        Bytes update;
        const char* reason;
    };
    // Seven continuation bytes carry 49 zero bits, so the final 0x10 in the second varint case
    // makes 16 * 2^49 = 2^53. In the struct count case five structs are announced, but the bytes
    // run out inside the second.
    const std::vector<Case> cases = {
        {"nothing", {}, "unexpected end"},
        {"the single byte 0xff", {0xff}, "unexpected end"},
        {"a varint of ten bytes",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
         "integer out of range"},
        {"a varint above 2^53",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0},
         "out of range"},
        {"content kind 11", itemUnderRoot(11, {}), "unknown content kind 11"},
        {"content kind 31", itemUnderRoot(0xdf, {1, 0, 1, 0}), "unknown content kind 31"},
        {"type ref 7", itemUnderRoot(7, {7}), "unknown type ref 7"},
        {"XmlElement without its name", itemUnderRoot(7, {3}), "unexpected end"},
        {"any value of type 115", itemUnderRoot(8, {1, 115}), "unknown value type 115"},
        {"embed that is not JSON", itemUnderRoot(5, {3, '{', 'a', '}'}), "does not parse"},
        {"format value that is not JSON", itemUnderRoot(6, {1, 'b', 2, 't', 'r'}),
         "does not parse"},
        {"JSON content that is not JSON", itemUnderRoot(2, {1, 3, 'n', 'u', 'l'}),
         "does not parse"},
        {"string longer than the update", itemUnderRoot(4, {50, 'a'}), "unexpected end"},
        {"values nested too deeply", nestedArrays(yjs::kMaxAnyDepth + 1), "nested too deeply"},
        {"struct count beyond the structs", {1, 5, 1, 0, 0, 1, 0}, "unexpected end"},
        {"delete set cut short", {0, 1, 1, 2, 0, 1}, "unexpected end"},
        {"bytes after the delete set", {0, 0, 0}, "bytes after the delete set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = yjs::checkUpdate(c.update);
        // Has to be fatal, because the next line reads error(). The first case wrongly accepted
        // therefore ends the whole test.
        ASSERT_FALSE(checked.has_value());
        // The reason need only occur somewhere in the message, so the checker may add detail
        // around it.
        EXPECT_NE(checked.error().find(c.reason), std::string::npos) << checked.error();
    }
    // The deepest nesting allowed still passes.
    EXPECT_TRUE(yjs::checkUpdate(nestedArrays(yjs::kMaxAnyDepth)).has_value());
}

}  // namespace
