/*
 * Tests the text-only functions that turn a client's FTP path into a real path under an account's
 * home folder, and back into what the client is shown. NormalisePath trims and merges separators,
 * and ResolveDotDot folds "." and "..". MapPath joins the result to the home folder (for a leading
 * separator) or the current folder, and fails on control characters or a result of kRealPathSize
 * characters or more. ClientPathText, ParentFolder and IsAtOrBelow work on whole components, and
 * JoinPath refuses any ".." in the name it appends. Each test checks a table of rows in a loop, so
 * a new case is one more row.
 */
#include "engine/path_mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// One row of a table: the text given to a path function and the exact string it must produce.
struct TextCase {
    std::string input;
    std::string expected;
};

TEST(NormalisePath, DropsOuterSeparatorsAndCollapsesBothKinds) {
    // Whitespace goes only at the very start, before separators are dropped: "  sub" gives "sub",
    // but in "/ x" the space follows a separator and stays as " x". Control characters pass
    // through unchanged here; refusing them is left to MapPath and JoinPath.
    const TextCase cases[] = {
        {" /pub//files/", "pub/files"},
        {"/", ""},
        {"", ""},
        {"   ", ""},
        {"\\pub\\\\files\\", "pub/files"},
        {"a\\/b//\\c", "a/b/c"},
        {"  sub", "sub"},
        {"/ x", " x"},  // a space after a separator belongs to the name
        {"My Files/", "My Files"},
        {"a/./b/..", "a/./b/.."},  // dots are left to ResolveDotDot
        {"a\x01b\tc\x7f", "a\x01b\tc\x7f"},
    };
    // The input is streamed into the failure message so the failing row can be found in the table.
    for (const TextCase& c : cases) EXPECT_EQ(NormalisePath(c.input), c.expected) << c.input;
}

TEST(ResolveDotDot, ResolvesDotsAsTextAndKeepsOneLeadingSlash) {
    // The result is always absolute: a missing leading slash is added and "" becomes "/". A ".."
    // at the root is dropped, so "/a/../../b" pops "a", ignores the second "..", then keeps "b".
    // Only '/' separates components here, so "\\..\\" inside a name is not a step up.
    const TextCase cases[] = {
        {"/ftp/home/sub/..", "/ftp/home"},
        {"/a/../../b", "/b"},
        {"/..", "/"},
        {"/a/b/../../..", "/"},
        {"/a/./b/.", "/a/b"},
        {"//a///b//", "/a/b"},
        {"/a/..b/b../.../.x", "/a/..b/b../.../.x"},  // only whole components count
        {"/a\\..\\b", "/a\\..\\b"},                  // '\' is part of a real name
        {"", "/"},
        {"a/b", "/a/b"},
        {"/", "/"},
    };
    for (const TextCase& c : cases) {
        // ResolveDotDot changes its argument in place, so each row works on a copy.
        std::string path = c.input;
        ResolveDotDot(path);
        EXPECT_EQ(path, c.expected) << c.input;
    }
}

TEST(MapPath, MapsAbsoluteUnderHomeAndRelativeUnderTheCurrentFolder) {
    const std::string home = "/ftp/home";
    const std::string current = "/ftp/home/sub";
    // Empty or blank input means the current folder; a leading '/' or '\\' (after trimmed spaces)
    // means home. Backslashes become separators before dots are resolved, so "/a\\..\\b" maps to
    // "/ftp/home/b", unlike ResolveDotDot alone. "x..y" and "C:" are plain names. ".." keeps
    // climbing past home, e.g. "../.." from /ftp/home/sub gives /ftp.
    const TextCase cases[] = {
        {"", "/ftp/home/sub"},
        {"   ", "/ftp/home/sub"},
        {"/", "/ftp/home"},
        {" //", "/ftp/home"},
        {" file.txt", "/ftp/home/sub/file.txt"},
        {"/pub//files/", "/ftp/home/pub/files"},
        {"\\pub\\files", "/ftp/home/pub/files"},
        {" /pub\\/files\\", "/ftp/home/pub/files"},
        {"..", "/ftp/home"},
        {"../..", "/ftp"},
        {"..\\..\\..\\etc", "/etc"},
        {"/../../../../..", "/"},
        {"/a\\..\\b", "/ftp/home/b"},
        {"/C:/data", "/ftp/home/C:/data"},
        {"My Files", "/ftp/home/sub/My Files"},
        {"a/./b/.", "/ftp/home/sub/a/b"},
        {"x..y", "/ftp/home/sub/x..y"},
    };
    for (const TextCase& c : cases) {
        std::string out;
        ASSERT_TRUE(MapPath(home, current, c.input, out)) << c.input;
        EXPECT_EQ(out, c.expected) << c.input;
    }
}

TEST(MapPath, NormalisesTheFoldersItStartsFrom) {
    std::string out;
    // Home and current are normalised too: the trailing slash, the doubled slash and the "." in
    // them vanish before the join.
    ASSERT_TRUE(MapPath("/ftp/home/", "/ftp//home/./sub/", "x", out));
    EXPECT_EQ(out, "/ftp/home/sub/x");
    ASSERT_TRUE(MapPath("/ftp/home/", "/ftp/home/sub", "/x", out));
    EXPECT_EQ(out, "/ftp/home/x");
    // An account without a home folder starts at the root.
    ASSERT_TRUE(MapPath("", "", "/pub", out));
    EXPECT_EQ(out, "/pub");
}

TEST(MapPath, FailsRatherThanCutOrTruncateAPath) {
    const std::string home = "/h";
    std::string out;
    // A NUL would end the path early at the system call.
    EXPECT_FALSE(MapPath(home, home, "secret\0.txt"s, out));
    EXPECT_FALSE(MapPath("/h\0x"s, home, "/a", out));
    EXPECT_FALSE(MapPath(home, "/h\0x"s, "a", out));
    // Nor does a client name a file with any other control character.
    for (const std::string text : {"a\nb", "c\rd", "e\r", "\x01name", "tab\there", "del\x7f"}) {
        // JoinPath refuses the same characters, so both ways of building a real path agree.
        EXPECT_FALSE(MapPath(home, home, text, out)) << text;
        EXPECT_FALSE(JoinPath(home, home, text, out)) << text;
    }

    // A name of 4,000 characters fits; the limit is the whole path.
    const std::string longName(4000, 'n');
    ASSERT_TRUE(MapPath(home, home, longName, out));
    EXPECT_EQ(out, "/h/" + longName);

    // room is the longest name that still fits after "/h/". The whole result may reach
    // kRealPathSize - 1 characters (room for a terminating NUL), and one more character makes
    // MapPath return false rather than cut the path.
    const std::size_t room = kRealPathSize - 1 - std::string("/h/").size();
    ASSERT_TRUE(MapPath(home, home, std::string(room, 'x'), out));
    EXPECT_EQ(out.size(), kRealPathSize - 1);
    EXPECT_FALSE(MapPath(home, home, std::string(room + 1, 'x'), out));

    // deepHome has kRealPathSize - 3 characters, so adding "/abc" gives kRealPathSize + 1 and
    // fails. "/abc/../.." resolves to "/", so the length is checked on the resolved path.
    const std::string deepHome = "/" + std::string(kRealPathSize - 4, 'd');
    EXPECT_FALSE(MapPath(deepHome, deepHome, "/abc", out));
    // What ".." removes does not count against the limit.
    ASSERT_TRUE(MapPath(deepHome, deepHome, "/abc/../..", out));
    EXPECT_EQ(out, "/");
}

// One row: a home folder, a real current folder, and the path the client should be shown.
struct ShownCase {
    std::string home;
    std::string current;
    std::string shown;
};

TEST(ClientPathText, RemovesHomeOnlyAtAComponentBoundary) {
    // Home is removed only when the current folder equals it or goes on with '/': "/srv/ab" is not
    // below "/srv/a". A trailing slash on home changes nothing. Outside home the real path is
    // shown unchanged.
    const ShownCase cases[] = {
        {"/srv/a", "/srv/a", "/"},
        {"/srv/a/", "/srv/a", "/"},
        {"/srv/a", "/srv/a/b/c", "/b/c"},
        {"/srv/a", "/srv/ab/c", "/srv/ab/c"},
        {"/srv/a", "/srv/ab", "/srv/ab"},
        {"/srv/a", "/srv", "/srv"},  // above home: the real path
        {"/srv/a", "/", "/"},
        {"/srv/a", "/other", "/other"},
        {"/", "/", "/"},
        {"/", "/x/y", "/x/y"},
        {"/srv/a", "/srv/a/My Files", "/My Files"},
    };
    for (const ShownCase& c : cases) {
        EXPECT_EQ(ClientPathText(c.home, c.current), c.shown) << c.home << " | " << c.current;
    }
}

TEST(ParentFolder, CutsTheLastComponentAndStopsAtTheRoot) {
    // A trailing slash is ignored ("/srv/a/" gives "/srv"), and the root is its own parent.
    EXPECT_EQ(ParentFolder("/srv/a/b"), "/srv/a");
    EXPECT_EQ(ParentFolder("/srv"), "/");
    EXPECT_EQ(ParentFolder("/"), "/");
    EXPECT_EQ(ParentFolder("/srv/a/"), "/srv");
}

TEST(IsAtOrBelow, ComparesWholeComponents) {
    // The comparison is case-sensitive and stops only at component boundaries; "/" contains every
    // path.
    EXPECT_TRUE(IsAtOrBelow("/srv/a", "/srv/a"));
    EXPECT_TRUE(IsAtOrBelow("/srv/a", "/srv/a/b"));
    EXPECT_FALSE(IsAtOrBelow("/srv/a", "/srv/ab"));
    EXPECT_FALSE(IsAtOrBelow("/srv/a", "/srv"));
    EXPECT_FALSE(IsAtOrBelow("/srv/a", "/SRV/a"));
    EXPECT_TRUE(IsAtOrBelow("/", "/anything"));
}

TEST(JoinPath, JoinsWithoutEverSteppingUp) {
    std::string out;
    // A leading separator after spaces starts at home ("  \\x" gives "/h/x"), and an empty name
    // gives the current folder. Any ".." is refused, even inside "a..b", which MapPath would
    // accept as a name.
    ASSERT_TRUE(JoinPath("/h", "/h/c", "x/y", out));
    EXPECT_EQ(out, "/h/c/x/y");
    ASSERT_TRUE(JoinPath("/h", "/h/c", "  \\x", out));
    EXPECT_EQ(out, "/h/x");
    ASSERT_TRUE(JoinPath("/h", "/h/c", "", out));
    EXPECT_EQ(out, "/h/c");
    for (const std::string& bad : {".."s, "../x"s, "a/../b"s, "a..b"s, "x\0y"s}) {
        EXPECT_FALSE(JoinPath("/h", "/h/c", bad, out)) << bad;
    }
    EXPECT_FALSE(JoinPath("/h", "/h/c", std::string(kRealPathSize, 'x'), out));
}

}  // namespace
