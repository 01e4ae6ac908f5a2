// The trust roots of apt's indexes: the sources files' two forms, the
// names apt gives a source's list files, armoured keys, which keyrings
// verify which lists, and the pin that trusts a keyring or a sources
// file only as the older snapshot recorded it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pkg/pkg.h"
#include "pkg/pkg_int.h"
#include "sha1/sha1.h"
#include "sha256/sha256.h"
#include "testutil/pkg_fake.h"
#include "testutil/testutil.h"

namespace {

// A source as one line: "uri suites [keys] inline=N fp" with the parts
// that apply.
std::string
source_text(const pkg_source &s)
{
  std::string t = s.ps_uri;
  for (size_t i = 0; i < s.ps_suites.size(); i++)
    t += (i == 0 ? " " : ",") + s.ps_suites[i];
  if (s.ps_signed_by) {
    t += " [";
    for (size_t i = 0; i < s.ps_keys.size(); i++)
      t += (i == 0 ? "" : ",") + s.ps_keys[i];
    t += "]";
  }
  if (!s.ps_inline.empty())
    t += " inline=" + std::to_string(s.ps_inline.size());
  if (s.ps_fingerprint)
    t += " fp";
  return t;
}

std::string
sources_text(std::string_view text, bool deb822)
{
  std::string t;
  for (const pkg_source &s : pkg_sources_parse(text, deb822))
    t += (t.empty() ? "" : "; ") + source_text(s);
  return t;
}

// "hello" and "world!" in base64, as armoured blocks.
const char BLOCK_HELLO[] =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "Comment: a test\n"
    "\n"
    "aGVs\n"
    "bG8=\n"
    "=abcd\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
const char BLOCK_WORLD[] =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "d29ybGQh\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";

}  // namespace

// Both forms of the sources files, as apt reads them: only "deb" entries
// make sources; Signed-By gives keyring files (absolute paths),
// fingerprints or, in deb822, a key block of its own.
TEST(PkgTrust, SourcesParse) {
  const struct {
    const char *what;
    std::string text;
    bool deb822;
    const char *want;
  } cases[] = {
      {"one line", "deb http://deb.example.org/debian s main\n", false,
       "http://deb.example.org/debian s"},
      {"options",
       "deb [arch=amd64 signed-by=/etc/apt/keyrings/x.gpg] "
       "http://x.example/ s main\n",
       false, "http://x.example/ s [/etc/apt/keyrings/x.gpg]"},
      {"options with blanks inside the brackets",
       "deb [ signed-by=/k.gpg arch=amd64 ] http://x.example/ s main\n", false,
       "http://x.example/ s [/k.gpg]"},
      {"two keyrings and a fingerprint",
       "deb [signed-by=/a.gpg,/b.gpg,0123ABCD] http://x/ s c\n", false,
       "http://x/ s [/a.gpg,/b.gpg] fp"},
      {"a fingerprint alone", "deb [signed-by=0123ABCD!] http://x/ s c\n",
       false, "http://x/ s [] fp"},
      {"deb-src, comments and blank lines",
       "# deb http://a/ s c\n\ndeb-src http://b/ s c\n"
       "deb http://c/ s c # signed-by=/x.gpg\n",
       false, "http://c/ s"},
      {"a flat repository", "deb file:/srv/repo ./\n", false,
       "file:/srv/repo ./"},
      {"a line too short", "deb http://x/\ndeb [signed-by=/k.gpg http://x/ s\n",
       false, ""},
      {"two lines", "deb http://a/ s c\ndeb [signed-by=/k] http://b/ t c\n",
       false, "http://a/ s; http://b/ t [/k]"},
      {"deb822",
       "Types: deb\nURIs: http://deb.example.org/debian\n"
       "Suites: s s-updates\nComponents: main\n"
       "Signed-By: /usr/share/keyrings/d.gpg\n",
       true,
       "http://deb.example.org/debian s,s-updates [/usr/share/keyrings/d.gpg]"},
      {"deb822: field names in any case, two URIs, two paragraphs",
       "types: deb deb-src\nuris: http://a/ http://b/\nsuites: s\n\n"
       "# a comment\nTypes: deb\nURIs: http://c/\nSuites: t\n",
       true, "http://a/ s; http://b/ s; http://c/ t"},
      {"deb822: sources only", "Types: deb-src\nURIs: http://a/\nSuites: s\n",
       true, ""},
      {"deb822: off", "Types: deb\nURIs: http://a/\nSuites: s\nEnabled: no\n",
       true, ""},
      {"deb822: keyrings on continuation lines",
       "Types: deb\nURIs: http://a/\nSuites: s\nSigned-By: /a.gpg\n /b.gpg\n",
       true, "http://a/ s [/a.gpg,/b.gpg]"},
      {"deb822: a key block of its own",
       "Types: deb\nURIs: http://a/\nSuites: s\nSigned-By:\n"
       " -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n aGVsbG8=\n"
       " -----END PGP PUBLIC KEY BLOCK-----\n",
       true, "http://a/ s [] inline=1"},
      {"deb822: CRLF lines", "Types: deb\r\nURIs: http://a/\r\nSuites: s\r\n",
       true, "http://a/ s"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.want, sources_text(c.text, c.deb822)) << c.what;
}

// The names of a source's list files, as apt makes them (less
// "_InRelease"): scheme and user gone, unsafe bytes quoted in lower case
// hex, '/' as '_'.
TEST(PkgTrust, ListPrefix) {
  const struct {
    const char *uri, *suite, *want;
  } cases[] = {
      {"http://deb.debian.org/debian", "bookworm",
       "deb.debian.org_debian_dists_bookworm"},
      {"http://deb.debian.org/debian/", "bookworm-updates",
       "deb.debian.org_debian_dists_bookworm-updates"},
      {"https://user:secret@x.example:8080/repo", "s",
       "x.example:8080_repo_dists_s"},
      {"tor+http://x.example/a", "s", "x.example_a_dists_s"},
      {"file:/srv/repo", "./", "_srv_repo_."},
      {"file:///srv/repo", "./", "_srv_repo_."},
      {"http://x.example/repo", "/", "x.example_repo"},
      {"http://x.example/repo", "sub/", "x.example_repo_sub"},
      {"http://x.example/a_b~c", "s", "x.example_a%5fb%7ec_dists_s"},
      {"http://x.example/a%20b", "s", "x.example_a%2520b_dists_s"},
      {"http://[::1]/r", "s", "::1_r_dists_s"},
      {"http://x.example/r", "s/updates", "x.example_r_dists_s_updates"},
      {"no scheme/r", "s", ""},
      {"", "s", ""},
      {"http://x/", "", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.want, pkg_list_prefix(c.uri, c.suite))
        << c.uri << " " << c.suite;
}

// Armoured key blocks to the bytes gpgv reads; anything short of a whole
// block is none.
TEST(PkgTrust, Dearmor) {
  const struct {
    const char *what;
    std::string text;
    bool ok;
    const char *want;
  } cases[] = {
      {"one block", BLOCK_HELLO, true, "hello"},
      {"two blocks", std::string(BLOCK_HELLO) + BLOCK_WORLD, true,
       "helloworld!"},
      {"text around it", "x\n" + std::string(BLOCK_WORLD) + "y\n", true,
       "world!"},
      {"CRLF lines",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n\r\nd29ybGQh\r\n"
       "-----END PGP PUBLIC KEY BLOCK-----\r\n",
       true, "world!"},
      {"no blank line after the head",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\nd29ybGQh\n"
       "-----END PGP PUBLIC KEY BLOCK-----\n",
       true, "world!"},
      {"no end", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nd29ybGQh\n", false,
       ""},
      {"not base64",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n*?*?\n"
       "-----END PGP PUBLIC KEY BLOCK-----\n",
       false, ""},
      {"an empty block",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"
       "-----END PGP PUBLIC KEY BLOCK-----\n",
       false, ""},
      {"no block", "hello\n", false, ""},
  };
  for (const auto &c : cases) {
    std::string out;
    EXPECT_EQ(c.ok, pkg_dearmor(c.text, &out)) << c.what;
    if (c.ok) {
      EXPECT_EQ(c.want, out) << c.what;
    }
  }
}

namespace {

// A root of the test's own with apt's trust roots written into it, and
// the older snapshot's records of them, when a row gives any, as a pin.
class PkgTrustRoot : public TmpDirTest {
 protected:
  void SetUp() override
  {
    TmpDirTest::SetUp();
    root_ = dir_ + "/root";
  }
  void TearDown() override
  {
    pkg_close(db_);
    TmpDirTest::TearDown();
  }
  // The trust gathered from files (host path to contents), pinned to
  // recs (snapshot path less the root to record) when pinned is set.
  pkg_trust gather(const std::map<std::string, std::string> &files,
                   bool pinned = false)
  {
    remove_tree(root_);
    pkg_fake_put(root_, "/etc/apt/sources.list.d/.keep", "");
    pkg_fake_put(root_, "/etc/apt/trusted.gpg.d/.keep", "");
    for (const auto &f : files)
      pkg_fake_put(root_, f.first, f.second);
    pkg_close(db_);
    pkg_fake f;
    f.pf_root = root_;
    std::string err;
    db_ = pkg_fake_open(f, &err);
    EXPECT_NE(nullptr, db_) << err;
    if (pinned)
      pkg_pin(db_, [this](const std::string &path) -> const db_rec * {
        if (path.compare(0, root_.size(), root_) != 0)
          return nullptr;
        auto hit = recs_.find(path.substr(root_.size()));
        return hit == recs_.end() ? nullptr : &hit->second;
      });
    return pkg_trust_gather(db_);
  }
  // The keyrings that verify the lists of name, by their names less the
  // root, and the notes, root cut.
  std::string keys_for(const pkg_trust &t, const std::string &name)
  {
    std::string s;
    for (size_t k : pkg_trust_keys(t, name))
      s += (s.empty() ? "" : ",") + cut(t.pt_keys[k].pk_name);
    return s;
  }
  std::string notes()
  {
    std::string s;
    for (const pkg_note &n : pkg_notes(db_))
      s += (s.empty() ? "" : "; ") + cut(n.pn_text);
    return s;
  }
  std::string cut(std::string s)
  {
    for (size_t at; (at = s.find(root_)) != std::string::npos;)
      s.erase(at, root_.size());
    return s;
  }
  // A record of a regular file with bytes, its digests as mask says.
  void record(const std::string &path, const std::string &bytes,
              uint32_t mask = DB_MODE | DB_CSUM | DB_SHA256)
  {
    db_rec r = {};
    r.mode = S_IFREG | 0644;
    r.mask = uint16_t(mask);
    sha_buf(bytes.data(), int32_t(bytes.size()), r.csum);
    auto ext = std::make_unique<db_ext>();
    sha256_buf(bytes.data(), bytes.size(), ext->sha256);
    r.ext = (mask & DB_SHA256) != 0 ? ext.get() : nullptr;
    exts_.push_back(std::move(ext));
    recs_[path] = r;
  }
  std::string root_;
  pkg_db *db_ = nullptr;
  std::map<std::string, db_rec> recs_;
  std::vector<std::unique_ptr<db_ext>> exts_;
};

const std::string MAIN = "deb.example.org_debian_dists_s";
const std::string OTHER = "other.example_dists_s";

}  // namespace

// Which keyrings verify which lists: a source's Signed-By scopes the keys
// it names to that source's lists alone; trusted.gpg and trusted.gpg.d
// (less the keyrings a source names) verify every other list. Each row:
// the files under the root, then the keyrings of the main source's
// lists, of the other source's, and of a list no source names.
TEST_F(PkgTrustRoot, Scoping) {
  const std::string t = "/etc/apt/trusted.gpg.d/t.gpg";
  const std::string o = "/etc/apt/keyrings/o.gpg";
  const std::string main_line = "deb http://deb.example.org/debian s main\n";
  const struct {
    const char *what;
    std::map<std::string, std::string> files;
    const char *main_keys, *other_keys, *none_keys;
  } cases[] = {
      {"no source names a key: the trusted keyrings for all",
       {{t, "T"}, {"/etc/apt/sources.list", main_line}},
       t.c_str(),
       t.c_str(),
       t.c_str()},
      // The planted index of vector 8: another source's key does not
      // verify the main source's lists.
      {"a key named for another source verifies only that one",
       {{t, "T"},
        {o, "O"},
        {"/etc/apt/sources.list", main_line},
        {"/etc/apt/sources.list.d/o.list",
         "deb [signed-by=" + o + "] http://other.example/ s main\n"}},
       t.c_str(),
       o.c_str(),
       t.c_str()},
      {"a source with a key of its own takes no other",
       {{t, "T"},
        {o, "O"},
        {"/etc/apt/sources.list",
         "deb [signed-by=" + o + "] http://deb.example.org/debian s m\n"}},
       o.c_str(),
       t.c_str(),
       t.c_str()},
      {"a trusted keyring a source names is that source's alone",
       {{t, "T"},
        {"/etc/apt/trusted.gpg.d/u.gpg", "U"},
        {"/etc/apt/sources.list.d/o.sources",
         "Types: deb\nURIs: http://other.example\nSuites: s\n"
         "Signed-By: /etc/apt/trusted.gpg.d/u.gpg\n"}},
       t.c_str(),
       "/etc/apt/trusted.gpg.d/u.gpg",
       t.c_str()},
      {"a keyring that is not there: the source's lists take none",
       {{t, "T"},
        {"/etc/apt/sources.list.d/o.list",
         "deb [signed-by=/etc/apt/keyrings/none.gpg] http://other.example/ s "
         "main\n"}},
       t.c_str(),
       "",
       t.c_str()},
      {"a key block in a deb822 source",
       {{t, "T"},
        {"/etc/apt/sources.list.d/o.sources",
         "Types: deb\nURIs: http://other.example/\nSuites: s\nSigned-By:\n"
         " -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n aGVsbG8=\n"
         " -----END PGP PUBLIC KEY BLOCK-----\n"}},
       t.c_str(),
       "/etc/apt/sources.list.d/o.sources",
       t.c_str()},
      {"a fingerprint alone: the trusted keyrings",
       {{t, "T"},
        {"/etc/apt/sources.list.d/o.list",
         "deb [signed-by=0123ABCD] http://other.example/ s main\n"}},
       t.c_str(),
       t.c_str(),
       t.c_str()},
      {"trusted.gpg, .gpg and .asc of trusted.gpg.d, nothing else",
       {{"/etc/apt/trusted.gpg", "G"},
        {t, "T"},
        {"/etc/apt/trusted.gpg.d/a.asc", BLOCK_HELLO},
        {"/etc/apt/trusted.gpg.d/x.gpg~", "X"},
        {"/etc/apt/trusted.gpg.d/y.key", "Y"},
        {"/etc/apt/trusted.gpg.d/.h.gpg", "H"},
        {"/etc/apt/trusted.gpg.d/a b.gpg", "B"}},
       "/etc/apt/trusted.gpg,/etc/apt/trusted.gpg.d/a.asc,"
       "/etc/apt/trusted.gpg.d/t.gpg",
       "/etc/apt/trusted.gpg,/etc/apt/trusted.gpg.d/a.asc,"
       "/etc/apt/trusted.gpg.d/t.gpg",
       "/etc/apt/trusted.gpg,/etc/apt/trusted.gpg.d/a.asc,"
       "/etc/apt/trusted.gpg.d/t.gpg"},
  };
  for (const auto &c : cases) {
    pkg_trust tr = gather(c.files);
    EXPECT_EQ(c.main_keys, keys_for(tr, MAIN)) << c.what;
    EXPECT_EQ(c.other_keys, keys_for(tr, OTHER)) << c.what;
    EXPECT_EQ(c.none_keys, keys_for(tr, "nobody_dists_s")) << c.what;
  }
}

// An armoured keyring reaches gpgv without its armour.
TEST_F(PkgTrustRoot, ArmouredKeyring) {
  pkg_trust tr = gather({{"/etc/apt/trusted.gpg.d/a.asc", BLOCK_HELLO}});
  ASSERT_EQ(1u, tr.pt_keys.size());
  EXPECT_EQ("hello", tr.pt_keys[0].pk_bytes);
}

// The pin: a trust root counts only when the older snapshot recorded it
// with the bytes it has now, by every digest the record holds. Each row
// changes what the older snapshot holds of the keyring k.gpg (beside the
// unchanged t.gpg) or of the sources file that scopes o.gpg to the other
// source, and what comes of it.
TEST_F(PkgTrustRoot, Pinned) {
  const std::string k = "/etc/apt/trusted.gpg.d/k.gpg";
  const std::string t = "/etc/apt/trusted.gpg.d/t.gpg";
  const std::string o = "/etc/apt/keyrings/o.gpg";
  const std::string list = "/etc/apt/sources.list.d/o.list";
  const std::string list_text = "deb [signed-by=" + o +
                                "] http://other.example/ s main\n";
  const struct {
    const char *what;
    // The older records: k.gpg as "K", "k" (other bytes) or absent, with
    // which digests; the directory recorded; the list as it is or other.
    const char *k_was;
    uint32_t k_mask;
    bool dir_recorded, list_same;
    const char *main_keys, *other_keys, *notes;
  } cases[] = {
      {"as recorded", "K", DB_MODE | DB_CSUM | DB_SHA256, true, true,
       "/etc/apt/trusted.gpg.d/k.gpg,/etc/apt/trusted.gpg.d/t.gpg",
       "/etc/apt/keyrings/o.gpg", ""},
      {"as recorded, by SHA-1 alone", "K", DB_MODE | DB_CSUM, true, true,
       "/etc/apt/trusted.gpg.d/k.gpg,/etc/apt/trusted.gpg.d/t.gpg",
       "/etc/apt/keyrings/o.gpg", ""},
      {"as recorded, by SHA-256 alone", "K", DB_MODE | DB_SHA256, true, true,
       "/etc/apt/trusted.gpg.d/k.gpg,/etc/apt/trusted.gpg.d/t.gpg",
       "/etc/apt/keyrings/o.gpg", ""},
      {"rewritten", "k", DB_MODE | DB_CSUM | DB_SHA256, true, true,
       "/etc/apt/trusted.gpg.d/t.gpg", "/etc/apt/keyrings/o.gpg",
       "/etc/apt/trusted.gpg.d/k.gpg: changed since the older "
       "snapshot"},
      {"recorded without a digest", "K", DB_MODE | DB_SIZE, true, true,
       "/etc/apt/trusted.gpg.d/t.gpg", "/etc/apt/keyrings/o.gpg",
       "/etc/apt/trusted.gpg.d/k.gpg: the older snapshot holds "
       "no digest of it"},
      {"added", nullptr, 0, true, true, "/etc/apt/trusted.gpg.d/t.gpg",
       "/etc/apt/keyrings/o.gpg",
       "/etc/apt/trusted.gpg.d/k.gpg: added since the older "
       "snapshot"},
      {"not watched", nullptr, 0, false, true, "/etc/apt/trusted.gpg.d/t.gpg",
       "/etc/apt/keyrings/o.gpg",
       "/etc/apt/trusted.gpg.d/k.gpg: the older snapshot does "
       "not hold it"},
      // Its scoping gone, the other source's lists fall to the trusted
      // keyrings, and o.gpg, named by no trusted source, verifies nothing.
      {"the sources file rewritten", "K", DB_MODE | DB_CSUM, true, false,
       "/etc/apt/trusted.gpg.d/k.gpg,/etc/apt/trusted.gpg.d/t.gpg",
       "/etc/apt/trusted.gpg.d/k.gpg,/etc/apt/trusted.gpg.d/t.gpg",
       "/etc/apt/sources.list.d/o.list: changed since the older "
       "snapshot"},
  };
  for (const auto &c : cases) {
    recs_.clear();
    record(t, "T");
    record(o, "O");
    record(list, c.list_same ? list_text : "deb http://other.example/ s c\n");
    if (c.k_was != nullptr)
      record(k, c.k_was, c.k_mask);
    if (c.dir_recorded)
      record("/etc/apt/trusted.gpg.d", "", DB_MODE);
    pkg_trust tr =
        gather({{k, "K"}, {t, "T"}, {o, "O"}, {list, list_text}}, true);
    EXPECT_EQ(c.main_keys, keys_for(tr, MAIN)) << c.what;
    EXPECT_EQ(c.other_keys, keys_for(tr, OTHER)) << c.what;
    EXPECT_EQ(c.notes, notes()) << c.what;
    bool untrusted = !std::string(c.notes).empty();
    EXPECT_EQ(untrusted ? 1u : 0u, pkg_untrusted(db_).size()) << c.what;
  }
}

// What stands where a trust root should be is read without following it
// and without waiting on it: a link, a FIFO and a directory are not
// trusted, whatever the older snapshot says of them.
TEST_F(PkgTrustRoot, NotAFile) {
  const std::string k = "/etc/apt/trusted.gpg.d/k.gpg";
  for (const char *what : {"link", "fifo", "directory"}) {
    recs_.clear();
    record(k, "K");
    record("/real.gpg", "K");
    gather({{"/real.gpg", "K"}}, true);
    std::string path = root_ + k;
    std::string w = what;
    if (w == "link")
      ASSERT_EQ(0, symlink((root_ + "/real.gpg").c_str(), path.c_str()));
    else if (w == "fifo")
      ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
    else
      ASSERT_EQ(0, mkdir(path.c_str(), 0755));
    pkg_close(db_);
    pkg_fake f;
    f.pf_root = root_;
    std::string err;
    db_ = pkg_fake_open(f, &err);
    ASSERT_NE(nullptr, db_) << err;
    pkg_pin(db_, [this](const std::string &p) -> const db_rec * {
      auto hit = recs_.find(p.substr(root_.size()));
      return hit == recs_.end() ? nullptr : &hit->second;
    });
    pkg_trust tr = pkg_trust_gather(db_);
    EXPECT_EQ("", keys_for(tr, MAIN)) << what;
    EXPECT_EQ(1u, pkg_notes(db_).size()) << what;
    EXPECT_FALSE(pkg_notes(db_).empty() || pkg_notes(db_)[0].pn_failure)
        << what;
    EXPECT_EQ(0u, notes().find(k + ": ")) << what << ": " << notes();
  }
}
