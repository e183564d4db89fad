// SPDX-License-Identifier: MIT
// The reply parser: each reply type read whole, and every way a packet can
// lie about its lengths failing the whole packet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sftp/protocol.h"
#include "sftp/reply.h"
#include "sftp/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The body of a packet (type onwards): PacketWriter's output without its
// length word.
Bytes body(const Bytes& packet) {
  // Skips the four-byte length, so the packet must already hold at least that many bytes. What is
  // left starts at the type byte, the form parseReply and parseVersion are given throughout these
  // tests.
  return Bytes(packet.begin() + 4, packet.end());
}

// Builds one packet in place: fields are chained onto `w`, and done() finishes the packet before
// copying out its body. `p` has to stay declared before `w`, because members are initialised in
// declaration order and `w` is handed `p` in its constructor.
struct Built {
  Bytes p;
  sftp::PacketWriter w;
  explicit Built(std::uint8_t type) : w(p, type) {}
  Bytes done() {
    w.finish();
    return body(p);
  }
};

// An empty vector passes size 0 and possibly a null pointer, which the "Empty" case depends on
// parseReply refusing without reading.
bool parse(const Bytes& b, sftp::Reply& r, std::string& why) {
  return sftp::parseReply(b.data(), b.size(), r, why);
}

// One Reply is reused for all the packets, so after each parse only the fields belonging to that
// reply type are checked.
TEST(ReplyParser, ReadsEveryReplyType) {
  sftp::Reply r;
  std::string why;

  Built status(sftp::SSH_FXP_STATUS);
  // The language tag is not checked afterwards but has to be there: a message with no tag behind
  // it is refused, as the StatusLanguageMissing case shows.
  status.w.u32(7).u32(sftp::SSH_FX_NO_SUCH_FILE).string("No such file").string("en");
  ASSERT_TRUE(parse(status.done(), r, why)) << why;
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.statusCode, sftp::SSH_FX_NO_SUCH_FILE);
  EXPECT_EQ(r.statusMessage, "No such file");

  Built handle(sftp::SSH_FXP_HANDLE);
  handle.w.u32(8).string("abc");
  ASSERT_TRUE(parse(handle.done(), r, why)) << why;
  EXPECT_EQ(r.handle, "abc");

  Built data(sftp::SSH_FXP_DATA);
  // The explicit length 3 keeps the zero byte and the "y"; built from the literal alone, the
  // string would end after "x" and the test would not show that data is binary.
  data.w.u32(9).string(std::string("x\0y", 3));
  ASSERT_TRUE(parse(data.done(), r, why)) << why;
  EXPECT_EQ(r.data, std::string("x\0y", 3));

  Built name(sftp::SSH_FXP_NAME);
  name.w.u32(10).u32(2);
  // An entry is a name, a long name and a flags word, then just the fields the flags announce:
  // here an eight-byte size, then the permissions.
  name.w.string("a").string("-rw a").u32(sftp::SSH_FILEXFER_ATTR_SIZE |
                                         sftp::SSH_FILEXFER_ATTR_PERMISSIONS);
  name.w.u64(5).u32(0100644);
  name.w.string("d").string("drwx d").u32(sftp::SSH_FILEXFER_ATTR_PERMISSIONS |
                                          sftp::SSH_FILEXFER_ATTR_EXTENDED);
  // The extended count and its pairs come after the permissions.
  name.w.u32(040755).u32(1).string("k").string("v");
  ASSERT_TRUE(parse(name.done(), r, why)) << why;
  // Must stop the test on failure, since names[0] and names[1] are indexed below.
  ASSERT_EQ(r.names.size(), 2u);
  EXPECT_EQ(r.names[0].name, "a");
  EXPECT_EQ(r.names[0].attrs.size, 5u);
  EXPECT_FALSE(r.names[0].attrs.isDir());
  EXPECT_FALSE(r.names[0].attrs.isSpecial());
  EXPECT_TRUE(r.names[1].attrs.isDir());
  EXPECT_FALSE(r.names[1].attrs.isSpecial());

  Built attrs(sftp::SSH_FXP_ATTRS);
  // With these flags the order is size, uid, gid, permissions, access time, modification time, so
  // the final 4 is the mtime. The size 1 << 40 does not fit in 32 bits and would read as 0 if cut
  // to them.
  attrs.w.u32(11)
      .u32(sftp::SSH_FILEXFER_ATTR_SIZE | sftp::SSH_FILEXFER_ATTR_UIDGID |
           sftp::SSH_FILEXFER_ATTR_PERMISSIONS | sftp::SSH_FILEXFER_ATTR_ACMODTIME)
      .u64(1ull << 40)
      .u32(1)
      .u32(2)
      .u32(0120777)
      .u32(3)
      .u32(4);
  ASSERT_TRUE(parse(attrs.done(), r, why)) << why;
  EXPECT_EQ(r.attrs.size, 1ull << 40);
  EXPECT_EQ(r.attrs.mtime, 4u);
  EXPECT_TRUE(r.attrs.isLink());
  EXPECT_FALSE(r.attrs.isSpecial());

  Built ext(sftp::SSH_FXP_EXTENDED_REPLY);
  // What follows the id is kept raw in `data`, and parseLimits then splits it into four 64-bit
  // numbers, the third being the write limit.
  ext.w.u32(12).u64(1).u64(2).u64(3).u64(4);
  ASSERT_TRUE(parse(ext.done(), r, why)) << why;
  EXPECT_EQ(r.id, 12u);
  sftp::ServerLimits limits;
  ASSERT_TRUE(sftp::parseLimits(r.data, limits));
  EXPECT_EQ(limits.maxWriteLength, 3u);
}

// The file type sits in the bits above the low twelve: 0100000 is a regular file, 040000 a folder,
// 0120000 a link, while pipes, sockets and devices count as special. The last two rows are the
// edges: 0644 has no type bits and is none of the three, and 010644 is ignored when the flags do
// not announce permissions.
TEST(ReplyParser, FileTypesFromThePermissions) {
  struct Case {
    std::uint32_t flags, permissions;
    bool dir, link, special;
  };
  const std::uint32_t P = sftp::SSH_FILEXFER_ATTR_PERMISSIONS;
  for (const Case& k : {Case{P, 0100644, false, false, false}, Case{P, 040755, true, false, false},
                        Case{P, 0120777, false, true, false}, Case{P, 010644, false, false, true},
                        Case{P, 0140755, false, false, true}, Case{P, 020600, false, false, true},
                        Case{P, 060600, false, false, true}, Case{P, 0644, false, false, false},
                        Case{0, 010644, false, false, false}}) {
    sftp::Attributes a;
    a.flags = k.flags;
    a.permissions = k.permissions;
    EXPECT_EQ(a.isDir(), k.dir) << std::oct << k.permissions;
    EXPECT_EQ(a.isLink(), k.link) << std::oct << k.permissions;
    EXPECT_EQ(a.isSpecial(), k.special) << std::oct << k.permissions;
  }
}

TEST(ReplyParser, StatusWithoutMessageIsAccepted) {
  // The oldest servers end a STATUS after its code.
  Built status(sftp::SSH_FXP_STATUS);
  // Leaving out both strings is accepted; leaving out just the language is not.
  status.w.u32(1).u32(sftp::SSH_FX_FAILURE);
  sftp::Reply r;
  std::string why;
  ASSERT_TRUE(parse(status.done(), r, why)) << why;
  EXPECT_EQ(r.statusCode, sftp::SSH_FX_FAILURE);
}

// `name` becomes part of the test's name, so it must be unique and made of letters and digits.
// `body` starts at the type byte, without a length word.
struct BadCase {
  const char* name;
  Bytes body;
};

// Most significant byte first: 257 becomes 0, 0, 1, 1.
Bytes u32be(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kId = u32be(5);

class ReplyParserBad : public ::testing::TestWithParam<BadCase> {};

// A refusal must also give a reason and leave no names behind. NameSecondEntryCut tests this
// hardest: its first entry is whole, yet must not survive the failure of the second.
TEST_P(ReplyParserBad, FailsTheWholePacket) {
  sftp::Reply r;
  std::string why;
  EXPECT_FALSE(parse(GetParam().body, r, why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(r.names.empty());
}

// Most cases break one length or count. HandleLengthHuge would wrap a 32-bit sum of position and
// length; HandleOver256 carries all its 257 bytes, so the size limit alone refuses it;
// DataLengthPastEnd declares 10 bytes and has 9; AttrsSizeFlagWithoutSize has four of the eight
// bytes a size needs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyParserBad,
    ::testing::Values(
        BadCase{"Empty", {}}, BadCase{"IdCut", {sftp::SSH_FXP_STATUS, 0, 0}},
        BadCase{"UnknownType", cat({{99}, kId})},
        BadCase{"StatusCodeCut", cat({{sftp::SSH_FXP_STATUS}, kId, {0, 0}})},
        BadCase{"StatusMessageLongerThanPacket",
                cat({{sftp::SSH_FXP_STATUS}, kId, u32be(4), u32be(50), {'a', 'b'}})},
        BadCase{"StatusLanguageMissing",
                cat({{sftp::SSH_FXP_STATUS}, kId, u32be(4), u32be(1), {'a'}})},
        BadCase{"HandleLengthHuge", cat({{sftp::SSH_FXP_HANDLE}, kId, u32be(0xFFFFFFFF), {'h'}})},
        BadCase{"HandleOver256", cat({{sftp::SSH_FXP_HANDLE}, kId, u32be(257), Bytes(257, 'h')})},
        BadCase{"DataLengthPastEnd", cat({{sftp::SSH_FXP_DATA}, kId, u32be(10), Bytes(9, 'd')})},
        BadCase{"NameCountTooLarge", cat({{sftp::SSH_FXP_NAME}, kId, u32be(1000000)})},
        BadCase{"NameEntryCut",
                cat({{sftp::SSH_FXP_NAME}, kId, u32be(1), u32be(1), {'a'}, u32be(0)})},
        BadCase{"NameSecondEntryCut", cat({{sftp::SSH_FXP_NAME},
                                           kId,
                                           u32be(2),
                                           u32be(1),
                                           {'a'},
                                           u32be(0),
                                           u32be(0),
                                           u32be(1),
                                           {'b'},
                                           u32be(0)})},
        BadCase{"AttrsSizeFlagWithoutSize",
                cat({{sftp::SSH_FXP_ATTRS}, kId, u32be(sftp::SSH_FILEXFER_ATTR_SIZE), u32be(0)})},
        BadCase{
            "AttrsTimesCut",
            cat({{sftp::SSH_FXP_ATTRS}, kId, u32be(sftp::SSH_FILEXFER_ATTR_ACMODTIME), u32be(1)})},
        BadCase{"AttrsExtendedCountTooLarge", cat({{sftp::SSH_FXP_ATTRS},
                                                   kId,
                                                   u32be(sftp::SSH_FILEXFER_ATTR_EXTENDED),
                                                   u32be(0x10000000)})},
        BadCase{"AttrsExtendedPairCut", cat({{sftp::SSH_FXP_ATTRS},
                                             kId,
                                             u32be(sftp::SSH_FILEXFER_ATTR_EXTENDED),
                                             u32be(1),
                                             u32be(1),
                                             {'k'},
                                             u32be(3),
                                             {'v'}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionParser, ReadsExtensionsAndRefusesACutList) {
  Bytes p;
  // A VERSION packet has no request id: the version number directly follows the type, then name
  // and value pairs run to the end.
  sftp::PacketWriter(p, sftp::SSH_FXP_VERSION)
      .u32(3)
      .string("fsync@openssh.com")
      .string("1")
      .string("limits@openssh.com")
      .string("1")
      .finish();
  Bytes b = body(p);
  sftp::VersionInfo v;
  std::string why;
  ASSERT_TRUE(sftp::parseVersion(b.data(), b.size(), v, why)) << why;
  EXPECT_EQ(v.version, 3u);
  ASSERT_EQ(v.extensions.size(), 2u);
  EXPECT_EQ(v.extensions[1].first, "limits@openssh.com");

  // Takes away the last value's single byte while its length still says 1. `v` still holds two
  // extensions from the first parse, so the empty list shows that a failure clears them.
  b.pop_back();
  EXPECT_FALSE(sftp::parseVersion(b.data(), b.size(), v, why));
  EXPECT_TRUE(v.extensions.empty());
  // Well formed apart from its type, so the type alone must cause the refusal.
  const Bytes notVersion = {sftp::SSH_FXP_STATUS, 0, 0, 0, 3};
  EXPECT_FALSE(sftp::parseVersion(notVersion.data(), notVersion.size(), v, why));
}

TEST(LimitsParser, NeedsAllFourFields) {
  Bytes p;
  sftp::PacketWriter(p, sftp::SSH_FXP_EXTENDED_REPLY).u64(1).u64(2).u64(3).u64(4).finish();
  // Skips the length word and the type byte. No id was written here, so exactly the 32 bytes of
  // the four numbers remain.
  const std::string data(p.begin() + 5, p.end());
  sftp::ServerLimits l;
  ASSERT_TRUE(sftp::parseLimits(data, l));
  EXPECT_EQ(l.maxPacketLength, 1u);
  EXPECT_EQ(l.maxOpenHandles, 4u);
  // Without this reset the 1 from the first parse would still be there, and the last check could
  // not tell whether the failed parse wrote anything.
  l = sftp::ServerLimits{};
  // 31 bytes cut only the fourth number; the first is whole but must not be stored.
  EXPECT_FALSE(sftp::parseLimits(data.substr(0, 31), l));
  EXPECT_EQ(l.maxPacketLength, 0u);
}

}  // namespace
