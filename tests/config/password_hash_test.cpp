/*
 * Tests password hashing and matching: the Argon2id format and its case-blind comparison, which
 * stored texts count as hashes or as damaged ones, plain comparison, the byte-exact rewrite of
 * password lines in a settings text, and PasswordUpgrader replacing a plain password in memory, in
 * the settings file and in its backup.
 */
#include "config/password_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "config/account_store.h"
#include "config/password_upgrader.h"
#include "config/settings.h"
#include "net/text.h"

namespace {

TEST(PasswordHash, HashIsArgon2idOfTheUpperCasedPasswordAndFitsTheField) {
    const std::optional<std::string> hash = HashPassword("Secret");
    ASSERT_TRUE(hash);
    // The prefix fixes the algorithm, its version and the cost parameters: 19456 KiB of memory,
    // two passes and one lane.
    EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
    // The hash must fit, with its terminator, in the account record's text field.
    EXPECT_LT(hash->size(), ACCOUNT_TEXT_SIZE);
    EXPECT_TRUE(IsPasswordHash(*hash));
    // Passwords compare without regard to case, hashed or not.
    EXPECT_TRUE(PasswordMatches(*hash, "secret"));
    EXPECT_TRUE(PasswordMatches(*hash, "SECRET"));
    EXPECT_FALSE(PasswordMatches(*hash, "secret2"));
    EXPECT_FALSE(PasswordMatches(*hash, ""));
    // A new salt each time.
    EXPECT_NE(*HashPassword("Secret"), *hash);
}

TEST(PasswordHash, EveryArgon2TextIsAHashAndADamagedOneNeverMatches) {
    const std::string hash = *HashPassword("x");
    // libsodium's check also takes its older argon2i form.
    char argon2i[crypto_pwhash_argon2i_STRBYTES];
    // The argon2i text hashes an upper-case "X", because matching upper-cases the given password
    // first; that is why the final check with "x" succeeds.
    ASSERT_EQ(crypto_pwhash_argon2i_str(argon2i, "X", 1, crypto_pwhash_argon2i_OPSLIMIT_MIN + 2,
                                        crypto_pwhash_argon2i_MEMLIMIT_MIN),
              0);
    // By these cases a text counts as a hash once it starts like an Argon2 string in either letter
    // case, while "$argon" is too short; a hash text that cannot be verified is damaged.
    struct Case {
        std::string stored;
        bool hash;
        bool damaged;
    } cases[] = {
        {hash, true, false},
        {argon2i, true, false},
        {"$argon2id$", true, true},
        {"$argon2i$garbage", true, true},
        {"$argon2id$v=19$m=19456,t=2,p=1$notbase64!!$x", true, true},
        {hash.substr(0, 60), true, true},
        {hash.substr(0, hash.size() - 1) + "$", true, true},
        {"$ARGON2ID$plain", true, true},
        {"", false, false},
        {"secret", false, false},
        {"$argon", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPasswordHash(c.stored), c.hash) << c.stored;
        EXPECT_EQ(IsDamagedPasswordHash(c.stored), c.damaged) << c.stored;
        // A damaged hash must refuse every password, its own text in either case included, so it
        // never works as a plain password.
        if (!c.damaged) continue;
        // Neither the damaged text itself, in any case, nor anything else.
        std::string upper = c.stored;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_FALSE(PasswordMatches(c.stored, c.stored)) << c.stored;
        EXPECT_FALSE(PasswordMatches(c.stored, upper)) << c.stored;
        EXPECT_FALSE(PasswordMatches(c.stored, "x")) << c.stored;
    }
    EXPECT_TRUE(PasswordMatches(argon2i, "x"));
}

// A trailing space or a missing character never matches, two empty texts never match, bytes above
// 0x7F are not case-folded, and long texts still compare in full.
TEST(PasswordHash, PlainComparisonIgnoresCaseAndNeverMatchesEmptyOrOverlong) {
    struct Case {
        std::string stored, given;
        bool match;
    } cases[] = {
        {"s3cret", "S3CRET", true},
        {"s3cret", "s3cre", false},
        {"s3cret", "s3cret ", false},
        {"", "", false},
        {"a", "", false},
        {"\xe9", "\xc9", false},
        {std::string(260, 'a'), std::string(260, 'A'), true},
        {std::string(260, 'a'), std::string(261, 'a'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlainPasswordMatches(c.stored, c.given), c.match) << c.stored << " / " << c.given;
    }
}

// Joins the lines with CR LF, the line end these settings texts use.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// One account block: a marker line, a name line, then the login and the password as the third and
// fourth lines, followed by the remaining fields.
std::string Account(const std::string& login, const std::string& password) {
    return Lines({"REGACCT+!~*#$", "Name " + login, login, password, "/home/" + login, "", "0",
                  "f4240", "f4240", "300", "10", "1", "0", "0", "0", "0"});
}

TEST(PasswordUpgradeText, ReplacesOnlyThatLoginsPasswordLineByteForByte) {
    const std::string head =
        Lines({"SRVROPT+!~*#$", "21", "0", "f4240", "f4240", "100", "0", "1", "1", "300",
               "ANONACCT+!~*#$", "Public FTP Account", "alice", "s3cret"});
    // The anonymous account's fields and another login's equal password
    // are left alone, as is a line-end the loader would keep.
    const std::string text = head + Account("alice", "s3cret") + Account("bob", "s3cret") +
                             Account("alice", "other") + "BLKLIST+!~*#$\r\nstray";
    const std::string want = head + Account("alice", "$HASH") + Account("bob", "s3cret") +
                             Account("alice", "other") + "BLKLIST+!~*#$\r\nstray";
    // A request names the login, the plain password it expects and the replacement; the last alice
    // block keeps "other" because it does not match, and an empty request list returns the text
    // unchanged.
    EXPECT_EQ(ReplacePlainPasswords(text, {{"alice", "s3cret", "$HASH"}}), want);
    EXPECT_EQ(ReplacePlainPasswords(text, {}), text);
}

class PasswordUpgradeTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so each test gets its own folder, which TearDown
        // removes along with its contents.
        char pattern[] = "/tmp/tarnhold-hash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        files_ = SettingsFilesIn(dir_);
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string Password(const char* login) {
        // Reads under the store's lock, as the other readers of the account list do; "?" stands
        // for a login that was not found.
        AccountStore::Lock lock(store_);
        for (account_s* a = store_.accounts.head; a != nullptr; a = a->next) {
            if (std::string(a->login) == login) return a->password;
        }
        return "?";
    }

    std::string dir_;
    SettingsFiles files_;
    AccountStore store_;
};

TEST_F(PasswordUpgradeTest, UpgradeReplacesThePlainPasswordInMemoryTheFileAndItsBackup) {
    const std::string before = Account("alice", "s3cret") + Account("bob", "b0b");
    {
        AccountStore::Lock lock(store_);
        for (const char* login : {"alice", "bob"}) {
            account_s* a = store_.AddAccount();
            CopyText(a->login, login);
            CopyText(a->password, login == std::string("alice") ? "s3cret" : "b0b");
        }
    }
    ASSERT_TRUE(SaveSettings(store_, files_));
    ASSERT_TRUE(SaveSettings(store_, files_));  // the backup holds the plain text too
    {
        PasswordUpgrader upgrader(store_);
        // With the paths set, the upgrader writes the change to disk as well; the next test leaves
        // them unset so the change stays in memory.
        upgrader.SetFiles(files_, nullptr);
        upgrader.Request("alice", "s3cret");
        upgrader.Request("bob", "not bob's");  // no longer (or never) his: nothing changes
        // Waits until the queued requests are handled, so the checks below see their results; the
        // upgrader is then destroyed at the end of the block.
        upgrader.WaitIdle();
    }
    const std::string hash = Password("alice");
    EXPECT_TRUE(IsPasswordHash(hash));
    EXPECT_TRUE(PasswordMatches(hash, "S3cret"));
    EXPECT_EQ(Password("bob"), "b0b");
    // Both the settings file and its backup must have lost the plain password and must hold the
    // hash as a line of its own.
    for (const std::string& path : {files_.settingsPath, files_.backupPath}) {
        const std::string text = Contents(path);
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << path;
        EXPECT_NE(text.find("\r\n" + hash + "\r\n"), std::string::npos) << path;
        EXPECT_NE(text.find("\r\nb0b\r\n"), std::string::npos) << path;
    }
    // A later save keeps the hash byte for byte, and loading reads it back.
    ASSERT_TRUE(SaveSettings(store_, files_));
    LoadSettings(store_, files_);
    EXPECT_EQ(Password("alice"), hash);
}

TEST_F(PasswordUpgradeTest, ASaveBeforeTheFilesWereUpgradedLeavesNoPlainCopyInTheBackup) {
    {
        AccountStore::Lock lock(store_);
        account_s* a = store_.AddAccount();
        CopyText(a->login, "alice");
        CopyText(a->password, "s3cret");
    }
    ASSERT_TRUE(SaveSettings(store_, files_));
    // Upgraded in memory only (no settings folder known to the upgrader),
    // as when the exit's save comes before the upgrader's write.
    {
        PasswordUpgrader upgrader(store_);
        upgrader.Request("alice", "s3cret");
        upgrader.WaitIdle();
    }
    // The earlier save held the plain password, so this save is checked against both the file and
    // its backup: the plain text must be gone from both and the hash present in both.
    ASSERT_TRUE(SaveSettings(store_, files_));
    const std::string hash = Password("alice");
    ASSERT_TRUE(IsPasswordHash(hash));
    for (const std::string& path : {files_.settingsPath, files_.backupPath}) {
        EXPECT_EQ(Contents(path).find("s3cret"), std::string::npos) << path;
        EXPECT_NE(Contents(path).find(hash), std::string::npos) << path;
    }
}

}  // namespace
