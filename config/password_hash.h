// Passwords as the accounts keep them: in plain text (the default),
// or as an argon2id string (libsodium's crypto_pwhash_str) when
// tarnhold.conf's password_storage says hashed. Passwords compare without
// regard to the case of ASCII letters, so what is hashed and verified is
// the password with its letters upper-cased.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Whether a stored password is a hash: every text that begins with
// "$argon2" (any letter case), whether or not libsodium can verify it. So a
// damaged or cut hash is never compared as a plain password, nor hashed
// again. Cheap, and without libsodium. Any thread.
bool IsPasswordHash(std::string_view stored);

// Whether a stored hash is one libsodium cannot verify (damaged, cut,
// another variant): nobody logs in with it. False for a plain password.
// Cheap (parses, never hashes). Any thread.
bool IsDamagedPasswordHash(std::string_view stored);

// The argon2id string of `password` upper-cased (about 19 MiB and 2
// passes; some tens of milliseconds). Null when libsodium cannot start or
// memory runs out. Any thread; holds no lock.
std::optional<std::string> HashPassword(std::string_view password);

// Whether `given` is the password `stored` keeps: a damaged hash never
// matches (and is not verified); a hash is verified
// (slow by design: call it without holding any lock; at most as many
// verifications run at once as the machine has cores, 2 to 8, and a further
// one waits for one of them to end); a plain password is
// compared in constant time over the whole field, ignoring the case of
// ASCII letters. An empty stored password never matches. Any thread.
bool PasswordMatches(std::string_view stored, std::string_view given);

// The plain comparison of PasswordMatches alone: constant time for texts
// that fit an account's password field (260 bytes). Any thread.
bool PlainPasswordMatches(std::string_view stored, std::string_view given);

// Verifies `given` against a fixed hash that nothing matches, taking as
// long as a wrong password against a real hash: a refused login of an
// unknown user takes as long as one of a known user. Any thread; holds no
// lock.
void VerifyAgainstDummyHash(std::string_view given);
