#include "core/sqltext/secrets.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace bw::core::sqltext {
namespace {

TEST(MayCarrySecrets, WordsAnywhereInAnyCaseAndURLsWithAPassword) {
  const char* yes[] = {
      "ALTER USER u IDENTIFIED BY 'pw'",
      "select 1 /* PassWord */",
      "SELECT 'my passwd'",
      "UPDATE t SET user_pwd = 1",
      "UPDATE oauth SET client_secret = 'x'",
      "UPDATE mysql.user SET authentication_string = ''",
      "SELECT AES_ENCRYPT(a, b), x",
      "SELECT aes_decrypt(a, b)",
      "SELECT ENCODE(a, b)",
      "SELECT DECODE(a, b)",
      "SELECT KDF(a, b)",
      "UPDATE users SET api_token = 'c'",
      "SELECT 'c' AS token",
      "/* Token=c */ SELECT 1",
      "INSERT INTO vault (credentials) VALUES ('c')",
      "SELECT ApiKey, x_API_KEY FROM t",
      "UPDATE s3 SET access_key = 'c'",
      "SELECT PRIVATE_KEY FROM certs",
      "-- identified\nSELECT 1",
      "CONNECTION='mysql://u:p@h/db/t'",
      "SELECT 1 # mysql://u:p@ss/w@h",
      "password",
      // What stands beside a placeholder still counts, and so do halves it
      // parts.
      "SELECT '<secret>' AS password",
      "SELECT pass<secret>word",
      "INSERT INTO hooks (hdr) VALUES ('Authorization: Bearer eyJhbGciOi')",
      "SELECT 'authorization: bearer c'",
      "UPDATE keys SET passphrase = 'c'",
      "/* ssl-pass-phrase=c */",
      "SELECT keyPassPhrase",
  };
  for (const char* text : yes) EXPECT_TRUE(MayCarrySecrets(text)) << text;
  const char* no[] = {
      "SELECT * FROM t WHERE id = 'x'",
      "SELECT 'http://example.com/a@b', 'https://example.com:8443/'",
      "SELECT 'mysql://u:@h'",
      "SELECT pass, pw, word, secre, identifie, kd FROM t",
      "SELECT tok, toke, credentia, apike, api_ke, access, private FROM t",
      "INSERT INTO accounts (total, price) VALUES (1, 2)",
      "SELECT bear, beare, phrase, passp, pass_phras FROM t",
      "SELECT 'a\\' FROM t",
      "passwor",
      "",
      // The agent's placeholders for what it hid are not the text's words.
      "SELECT 'c1' AS a, '<secret>'",
      "SELECT 'c1' AS a, '<secret",
      "SELECT 1 FROM t WHERE url = 'mysql://u:<secret>@h'",
  };
  for (const char* text : no) EXPECT_FALSE(MayCarrySecrets(text)) << text;
}

// People write the compound words as they like: in comments, tags,
// values and prose, as names of their own (api-key, privateKey) or beside
// others (x-api-key, AccessKeyId).
TEST(MayCarrySecrets, WordsOfTwoPartsInEverySpelling) {
  const char* yes[] = {
      "/* api-key=c */",   "/* x-api-key=c */",  "SELECT apiKey",          "SELECT API_KEY",
      "SELECT apikey",     "'Api.Key'",          "-- the api key: c",      "'api__key'",
      "'api - key'",       "'api\tkey'",        "/* private-key=c */",    "SET @privateKey='c'",
      "'PRIVATE KEY'",     "private.key",        "/* access-key=c */",     "/* accessKey=c */",
      "AccessKeyId",       "s3.access_key",      "authentication-string",  "AuthenticationString",
      "client-secret",     "authToken",          "x-auth-token",           "MY_API-KEYS",
      // Over a line break, and with what editors put for a blank or a
      // dash, in any character set: no-break spaces, soft hyphens and
      // typographic dashes are bytes from 0x80 up (UTF-8, then latin1).
      "/* api\nkey=c */",  "'access\r\nkey'",    "`private\x0b\x0ckey`",  "api\xc2\xa0key",
      "api\xe2\x80\x93key", "API\xe2\x80\x94KEY", "private\xe2\x80\x91key", "access\xe3\x80\x80key",
      "api\xc2\xadkey",    "api\xa0key",         "access\x96key",          "private\x97key",
      "api?key",           "authentication\xe2\x80\x90string",
      // PASSWORD is written as two words too.
      "/* pass-word=c */", "pass_word",          "Pass Word",              "PASS.WORD",
  };
  for (const char* text : yes) EXPECT_TRUE(MayCarrySecrets(text)) << text;
  const char* no[] = {
      "api-keeper",        "access_log",         "private_table",          "api;key",
      "api/key",           "api,key",            "api:key",                "access(key)",
      "private(key)",      "api_ke",             "accesskye",              "authentication_str",
      "a-p-i-key",         "-key",               "ap ikey",                "pass, word",
      "api\xc3\xa9",       "pass\nwork",
  };
  for (const char* text : no) EXPECT_FALSE(MayCarrySecrets(text)) << text;
}

// A name ending in a credential's word holds one, in whatever spelling;
// one where the word stands elsewhere, or a word that only takes one, does
// not.
TEST(NamesACredential, NamesEndingInACredentialsWord) {
  const char* yes[] = {
      "report_password", "REPORT_PASSWORD", "x_passwd",     "bind_root_pwd",   "plain_secret",
      "vault_token",     "x_credential",    "x_credentials", "x_apikey",       "x_api_key",
      "x-api-key",       "xApiKey",         "s3_access_key", "s3AccessKey",    "tls_private_key",
      "x.private.keys",  "wsrep_sst_auth",  "sstAuth",       "SST-AUTH",       "x_authentication_string",
      "password",        "secret",          "ssl_passphrase", "keyPassPhrases", "pass-phrase",
      "global.wsrep_sst_auth", "file_key_management_filekey", "S3_SECRET_KEY", "handlersocket_plain_secret_wr",
      "keyring_hashicorp_secret_id",
  };
  for (const char* name : yes) EXPECT_TRUE(NamesACredential(name)) << name;
  const char* no[] = {
      "password_reuse_check_interval", "caching_sha2_password_private_key_path", "mroonga_default_tokenizer",
      "innodb_ft_max_token_size",      "oauth",                                  "x_oauth",
      "default_auth_plugin",           "log_builtin_as_identified",              "aes_encrypt",
      "x_decode",                      "auth",                                   "xauth",
      "private_keyring",               "bearer",                                 "x_bearer",
      "passphrase_min_length",         "secure_auth",                            "SECURE_AUTH",
      "global.secure_auth",            "old_passwords",                          "disconnect_on_expired_password",
      "",
  };
  for (const char* name : no) EXPECT_FALSE(NamesACredential(name)) << name;
}

// Galera's wsrep_sst_auth holds "user:password", which no word gives
// away: a value assigned to it, or to any name that names a credential,
// is hidden in every spelling the server takes (asked of MariaDB 10.11;
// PERSIST and @@persist are MySQL's), and in the ones it refuses, whose
// text is captured all the same.
TEST(HideSecrets, ReplacesTheValueAssignedToANameThatNamesACredential) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"SET GLOBAL wsrep_sst_auth='sst:pw'", "SET GLOBAL wsrep_sst_auth='<secret>'"},
      {"SET SESSION wsrep_sst_auth = 'sst:pw'", "SET SESSION wsrep_sst_auth = '<secret>'"},
      {"SET LOCAL wsrep_sst_auth = 'sst:pw'", "SET LOCAL wsrep_sst_auth = '<secret>'"},
      {"SET PERSIST wsrep_sst_auth = 'sst:pw'", "SET PERSIST wsrep_sst_auth = '<secret>'"},
      {"SET PERSIST_ONLY wsrep_sst_auth = 'sst:pw'", "SET PERSIST_ONLY wsrep_sst_auth = '<secret>'"},
      {"SET @@wsrep_sst_auth='sst:pw'", "SET @@wsrep_sst_auth='<secret>'"},
      {"SET @@global.wsrep_sst_auth='sst:pw'", "SET @@global.wsrep_sst_auth='<secret>'"},
      {"SET @@session.wsrep_sst_auth='sst:pw'", "SET @@session.wsrep_sst_auth='<secret>'"},
      {"SET @@local.wsrep_sst_auth='sst:pw'", "SET @@local.wsrep_sst_auth='<secret>'"},
      {"SET @@persist.wsrep_sst_auth='sst:pw'", "SET @@persist.wsrep_sst_auth='<secret>'"},
      {"SET @@persist_only.wsrep_sst_auth='sst:pw'", "SET @@persist_only.wsrep_sst_auth='<secret>'"},
      {"SET @@global . wsrep_sst_auth='sst:pw'", "SET @@global . wsrep_sst_auth='<secret>'"},
      {"SET@@GLOBAL.WSREP_SST_AUTH='sst:pw'", "SET@@GLOBAL.WSREP_SST_AUTH='<secret>'"},
      {"set global Wsrep_Sst_Auth='sst:pw'", "set global Wsrep_Sst_Auth='<secret>'"},
      {"SET GLOBAL wsrep_sst_auth := 'sst:pw'", "SET GLOBAL wsrep_sst_auth := '<secret>'"},
      {"SET GLOBAL `wsrep_sst_auth` = \"sst:pw\"", "SET GLOBAL `wsrep_sst_auth` = '<secret>'"},
      {"SET @@global.`wsrep_sst_auth`=N'sst:pw'", "SET @@global.`wsrep_sst_auth`=N'<secret>'"},
      {"SET GLOBAL \"wsrep_sst_auth\" = 'sst:pw'", "SET GLOBAL '<secret>' = '<secret>'"},
      {"SET GLOBAL wsrep_sst_auth\n=\n'sst:pw'", "SET GLOBAL wsrep_sst_auth\n=\n'<secret>'"},
      {"SET GLOBAL wsrep_sst_auth\xa0=\xa0'sst:pw'", "SET GLOBAL wsrep_sst_auth\xa0=\xa0'<secret>'"},
      {"SET /*a*/ GLOBAL /*b*/ wsrep_sst_auth /*c*/ = /*d*/ 'sst:pw'",
       "SET /*'<secret>'*/ GLOBAL /*'<secret>'*/ wsrep_sst_auth /*'<secret>'*/ = /*'<secret>'*/ '<secret>'"},
      {"SET GLOBAL wsrep_sst_auth # c\n = 'sst:pw'", "SET GLOBAL wsrep_sst_auth # '<secret>'\n = '<secret>'"},
      {"SET GLOBAL wsrep_sst_auth -- c\n= 'sst:pw'", "SET GLOBAL wsrep_sst_auth -- '<secret>'\n= '<secret>'"},
      {"SET GLOBAL wsrep_sst_auth /*!100000 = 'sst:pw' */", "SET GLOBAL wsrep_sst_auth /*!100000 '<secret>' */"},
      {"SET GLOBAL wsrep_sst_auth/*M!100000='sst:pw'*/", "SET GLOBAL wsrep_sst_auth/*M!100000'<secret>'*/"},
      {"SET GLOBAL wsrep_sst_auth = CONCAT('sst', ':pw')",
       "SET GLOBAL wsrep_sst_auth = CONCAT('<secret>', '<secret>')"},
      {"SET GLOBAL wsrep_sst_auth = 'sst' ':pw'", "SET GLOBAL wsrep_sst_auth = '<secret>' '<secret>'"},
      {"SET @a = 1, GLOBAL wsrep_sst_auth = 'sst:pw', @b = 'c'",
       "SET @a = '<secret>', GLOBAL wsrep_sst_auth = '<secret>', @b = '<secret>'"},
      {"SET GLOBAL wsrep_sst_auth='a:b', wsrep_sst_auth='sst:pw'",
       "SET GLOBAL wsrep_sst_auth='<secret>', wsrep_sst_auth='<secret>'"},
      {"SET STATEMENT wsrep_sst_auth='sst:pw' FOR SELECT 1",
       "SET STATEMENT wsrep_sst_auth='<secret>' FOR SELECT '<secret>'"},
      {"SET STATEMENT max_statement_time=1 FOR SET @sstAuth='pw'",
       "SET STATEMENT max_statement_time='<secret>' FOR SET @sstAuth='<secret>'"},
      // A user's variables.
      {"SET @sstAuth = 'u:pw'", "SET @sstAuth = '<secret>'"},
      {"SET @sst_auth:='u:pw'", "SET @sst_auth:='<secret>'"},
      {"SET @`sstAuth` = 'u:pw'", "SET @`sstAuth` = '<secret>'"},
      {"SET @'sst auth' = 'u:pw'", "SET @'<secret>' = '<secret>'"},
      {"SET @\"sst-auth\" = 'u:pw'", "SET @'<secret>' = '<secret>'"},
      {"SELECT @sstAuth := 'u:pw'", "SELECT @sstAuth := '<secret>'"},
      // Columns, and a value compared with one.
      {"UPDATE nodes SET sst_auth = 'u:pw' WHERE id = 7",
       "UPDATE nodes SET sst_auth = '<secret>' WHERE id = '<secret>'"},
      {"SELECT id FROM nodes WHERE nodes.sst_auth = 'u:pw'", "SELECT id FROM nodes WHERE nodes.sst_auth = '<secret>'"},
      {"SET GLOBAL file_key_management_filekey = 'k3y'", "SET GLOBAL file_key_management_filekey = '<secret>'"},
      {"/* sst_auth=u:pw */ SELECT 1", "/* '<secret>' */ SELECT '<secret>'"},
  };
  for (const Case& c : cases) EXPECT_EQ(HideSecrets(c.text), c.want) << c.text;
  const char* same[] = {
      "SELECT id FROM user_auth WHERE id = 5",
      "UPDATE t SET auth_level = 3, oauth = 'x', xauth = 'y', auth = 'z' WHERE id = 1",
      "SET GLOBAL secure_auth = 1",
      "SET @@global.SECURE_AUTH=0",
      "SELECT @@global.wsrep_sst_auth, sst_auth FROM t",
      "SET GLOBAL wsrep_sst_authx = 'y', wsrep_sst_auth_x = 'z'",
      "SELECT 'wsrep_sst_auth' AS name, 1",
      "SET GLOBAL wsrep_sst_auth = DEFAULT",
  };
  for (const char* text : same) EXPECT_EQ(HideSecrets(text), text);
}

// Whatever name NamesACredential, a value assigned to it marks the text:
// names that hold none of MayCarrySecrets' words (AUTH, FILEKEY) too.
TEST(MayCarrySecrets, EveryNameThatNamesACredentialMarksTheValueAssignedToIt) {
  const char* names[] = {
      "wsrep_sst_auth", "sstAuth", "SST-AUTH", "x auth", "file_key_management_filekey", "s3_secret_key",
      "handlersocket_plain_secret_wr", "keyring_hashicorp_secret_id", "report_password", "ssl_passphrase",
      "x_apikey", "vault_token", "x.private.keys",
  };
  for (const char* name : names) {
    ASSERT_TRUE(NamesACredential(name)) << name;
    const std::string text = std::string("SET GLOBAL `") + name + "` = 'c'";
    EXPECT_TRUE(MayCarrySecrets(text)) << text;
  }
}

TEST(URLPasswords, BetweenTheFirstColonAndTheLastAtOfEachURL) {
  struct Case {
    const char* text;
    std::vector<TextSpan> want;
  } cases[] = {
      {"'mysql://u:pw@h/db'", {{11, 13}}},
      {"a://u:p@ss/w@h b c://x:y@z", {{6, 12}, {23, 24}}},
      {"http://example.com/a@b", {}},
      {"x://u:@h", {}},
      {"://", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(URLPasswords(c.text), c.want) << c.text;
}

// Texts that may carry a secret lose every literal, wherever the word and
// the literal stand.
TEST(HideSecrets, ReplacesEveryLiteralOfATextWithAWordThatCanIntroduceASecret) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      // Forms a list of statement shapes missed.
      {"CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (HOST 'db2', USER 'r', PASSWORD 'pw')",
       "CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (HOST '<secret>', USER '<secret>', PASSWORD '<secret>')"},
      {"ALTER SERVER s OPTIONS (PASSWORD 'pw')", "ALTER SERVER s OPTIONS (PASSWORD '<secret>')"},
      {"SET STATEMENT max_statement_time=10 FOR ALTER USER u IDENTIFIED BY 'pw'",
       "SET STATEMENT max_statement_time='<secret>' FOR ALTER USER u IDENTIFIED BY '<secret>'"},
      {"EXECUTE IMMEDIATE 'ALTER USER u IDENTIFIED BY ''pw'''", "EXECUTE IMMEDIATE '<secret>'"},
      {"PREPARE ps FROM 'ALTER USER u IDENTIFIED BY \\'pw\\''", "PREPARE ps FROM '<secret>'"},
      {"BEGIN NOT ATOMIC ALTER USER u IDENTIFIED BY 'pw'; END",
       "BEGIN NOT ATOMIC ALTER USER u IDENTIFIED BY '<secret>'; END"},
      {"CREATE PROCEDURE p() ALTER USER u IDENTIFIED BY 'pw'",
       "CREATE PROCEDURE p() ALTER USER u IDENTIFIED BY '<secret>'"},
      {"CREATE TABLE t (id INT) ENGINE=FEDERATED CONNECTION='mysql://user:pw@host:3306/db/t'",
       "CREATE TABLE t (id INT) ENGINE=FEDERATED CONNECTION='<secret>'"},
      {"SELECT PASSWORD('pw')", "SELECT PASSWORD('<secret>')"},
      // Under NO_BACKSLASH_ESCAPES the first literal ends at \' and 'pw' is
      // one of its own; with escapes it is not: both readings are hidden.
      {"CREATE USER a IDENTIFIED BY 'x\\', b IDENTIFIED BY 'pw'", "CREATE USER a IDENTIFIED BY '<secret>'"},
      {"SELECT \"x\\\" password \"pw\" FROM t", "SELECT '<secret>'"},
      {"SELECT 'a\\', password, 'b' FROM t", "SELECT '<secret>'"},
      // DEL after "--" starts a comment in most character sets (the
      // literal behind it is one), not in latin2 and a few others; 0xA0
      // does in latin1 and other single-byte sets; a comment whose version
      // is above the server's is skipped, quotes and all.
      {"SELECT v --\x7f '\n, 'hunter2' AS password FROM t -- '", "SELECT v --\x7f '<secret>'"},
      {"SELECT v --\x7f x\n, 'hunter2' AS password", "SELECT v --\x7f '<secret>'\n, '<secret>' AS password"},
      {"SELECT v --\xa0 '\n, 'hunter2' AS password FROM t -- '", "SELECT v --'<secret>'"},
      {"SELECT v /*!999999 ' */, 'hunter2' AS password FROM t -- '", "SELECT v /*!999999 '<secret>'"},
      // An application's own secrets.
      {"UPDATE users SET password = 'x' WHERE id = 5", "UPDATE users SET password = '<secret>' WHERE id = '<secret>'"},
      {"SELECT id FROM users WHERE email = 'a@b.c' AND pwd_hash = SHA2('pw', 256)",
       "SELECT id FROM users WHERE email = '<secret>' AND pwd_hash = SHA2('<secret>', '<secret>')"},
      {"UPDATE oauth_clients SET client_secret = 'abc' WHERE id = 'c1'",
       "UPDATE oauth_clients SET client_secret = '<secret>' WHERE id = '<secret>'"},
      {"CREATE TABLE creds (passwd VARCHAR(64) DEFAULT 'none' COMMENT 'hash')",
       "CREATE TABLE creds (passwd VARCHAR('<secret>') DEFAULT '<secret>' COMMENT '<secret>')"},
      {"UPDATE users SET api_token = 'c' WHERE id = 1",
       "UPDATE users SET api_token = '<secret>' WHERE id = '<secret>'"},
      {"SELECT 'c' AS token", "SELECT '<secret>' AS token"},
      {"INSERT INTO calls (url, headers) VALUES ('https://api.example.com/v1', 'Authorization: Bearer eyJ0.e30.c2')",
       "INSERT INTO calls (url, headers) VALUES ('<secret>', '<secret>')"},
      {"UPDATE tls_keys SET passphrase = 'correct horse' WHERE id = 3",
       "UPDATE tls_keys SET passphrase = '<secret>' WHERE id = '<secret>'"},
      {"INSERT INTO certs (owner, private_key) VALUES ('a', 'b')",
       "INSERT INTO certs (owner, private_key) VALUES ('<secret>', '<secret>')"},
      {"UPDATE mysql.user SET authentication_string = '*94BD' WHERE user = 'root'",
       "UPDATE mysql.user SET authentication_string = '<secret>' WHERE user = '<secret>'"},
      // The word only in a literal or a comment.
      {"INSERT INTO notes VALUES (1, 'my password is hunter2')", "INSERT INTO notes VALUES ('<secret>', '<secret>')"},
      {"/* reset password */ UPDATE users SET hash = 'h' WHERE id = 1",
       "/* '<secret>' */ UPDATE users SET hash = '<secret>' WHERE id = '<secret>'"},
      {"-- identified\nSELECT 'a'", "-- '<secret>'\nSELECT '<secret>'"},
      // Comments lose their whole bodies.
      {"SELECT 1 /* password: 'hunter2' */", "SELECT '<secret>' /* '<secret>' */"},
      {"# password \"hunter2\nSELECT 1", "# '<secret>'\nSELECT '<secret>'"},
      {"/* don't */ SELECT password FROM t WHERE a = 'b'",
       "/* '<secret>' */ SELECT password FROM t WHERE a = '<secret>'"},
      // Cut by truncation: up to the end.
      {"ALTER USER u IDENTIFIED BY 'monitorp", "ALTER USER u IDENTIFIED BY '<secret>'"},
      {"ALTER USER u IDENTIFIED BY 'mon\\'itor...", "ALTER USER u IDENTIFIED BY '<secret>'"},
      {"UPDATE users SET password = 'abc', name = 'x...", "UPDATE users SET password = '<secret>', name = '<secret>'"},
      {"SELECT 1 /* password 'pw", "SELECT '<secret>' /* '<secret>'"},
      // Any case, executable comments, several statements.
      {"cReAtE uSeR u iDeNtIfIeD bY \"pw\"", "cReAtE uSeR u iDeNtIfIeD bY '<secret>'"},
      // A versioned comment the server may skip (its version unknown here)
      // is a comment's body too: it goes whole.
      {"CREATE USER u /*! IDENTIFIED BY 'pw' */", "CREATE USER u /*! IDENTIFIED BY '<secret>' */"},
      {"CREATE USER u /*!80000 IDENTIFIED BY 'pw' */", "CREATE USER u /*!80000 '<secret>' */"},
      {"CREATE USER u /*M!100500IDENTIFIED BY 'pw'*/", "CREATE USER u /*M!100500'<secret>'*/"},
      {"SELECT 'a'; CREATE USER u IDENTIFIED BY 'pw'", "SELECT '<secret>'; CREATE USER u IDENTIFIED BY '<secret>'"},
      // Account statements.
      {"GRANT SELECT ON *.* TO 'u'@'h' IDENTIFIED BY 'pw'",
       "GRANT SELECT ON *.* TO '<secret>'@'<secret>' IDENTIFIED BY '<secret>'"},
      {"CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('pw') OR unix_socket",
       "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('<secret>') OR unix_socket"},
      {"SET PASSWORD FOR u = '*hash'", "SET PASSWORD FOR u = '<secret>'"},
      {"CHANGE MASTER TO MASTER_HOST='h', MASTER_PASSWORD='pw'",
       "CHANGE MASTER TO MASTER_HOST='<secret>', MASTER_PASSWORD='<secret>'"},
      {"START SLAVE USER='r' PASSWORD='pw'", "START SLAVE USER='<secret>' PASSWORD='<secret>'"},
      {"CREATE USER u IDENTIFIED WITH unix_socket", "CREATE USER u IDENTIFIED WITH unix_socket"},
      {"CREATE TABLE t ENGINE=CONNECT TABLE_TYPE=MYSQL OPTION_LIST='user=r,password=pw'",
       "CREATE TABLE t ENGINE=CONNECT TABLE_TYPE=MYSQL OPTION_LIST='<secret>'"},
      // Keys of the crypto functions, in every literal form.
      {"SELECT AES_DECRYPT(data, 'k3y') FROM t", "SELECT AES_DECRYPT(data, '<secret>') FROM t"},
      {"INSERT INTO t VALUES (aes_encrypt('data', X'6b6579'))",
       "INSERT INTO t VALUES (aes_encrypt('<secret>', X'<secret>'))"},
      {"SELECT DECODE(c, 0x7077) FROM t", "SELECT DECODE(c, '<secret>') FROM t"},
      {"SELECT DES_ENCRYPT('d', N'k'), ENCRYPT('pw', 'ab'), ENCODE('x', \"k\")",
       "SELECT DES_ENCRYPT('<secret>', N'<secret>'), ENCRYPT('<secret>', '<secret>'), ENCODE('<secret>', '<secret>')"},
      {"SELECT KDF('pw', 'salt', 'info')", "SELECT KDF('<secret>', '<secret>', '<secret>')"},
      // Introducers and number forms; backquoted names are not literals.
      {"SET PASSWORD = PASSWORD(_utf8mb4'pw')", "SET PASSWORD = PASSWORD(_utf8mb4'<secret>')"},
      {"SELECT password FROM t WHERE flags = 0b0111 OR bits = B'01' OR id = 0x1F",
       "SELECT password FROM t WHERE flags = '<secret>' OR bits = B'<secret>' OR id = '<secret>'"},
      {"SELECT `password`, 0xZZ FROM `pw` WHERE id = 'a'", "SELECT `password`, 0xZZ FROM `pw` WHERE id = '<secret>'"},
      {"SELECT 'a''b', \"c\"\"d\", password FROM t", "SELECT '<secret>', '<secret>', password FROM t"},
      // URLs with a password, in a literal or not.
      {"INSERT INTO hooks VALUES ('https://bot:tok3n@example.com/hook')", "INSERT INTO hooks VALUES ('<secret>')"},
      {"SELECT 1 /* from mysql://u:hunter2@db1/x */", "SELECT '<secret>' /* '<secret>' */"},
      {"SELECT 1 -- mysql://u:p@ss/w@db1", "SELECT '<secret>' -- '<secret>'"},
      {"SELECT 'a' /* mysql://u:pw@db1 */", "SELECT '<secret>' /* '<secret>' */"},
      {"SELECT a FROM t WHERE u = 'mysql://u:pw@db1' AND b = c", "SELECT a FROM t WHERE u = '<secret>' AND b = c"},
      {"SELECT mysql://u:pw@db1 x", "SELECT mysql://u:<secret>@db1 x"},
  };
  for (const Case& c : cases) EXPECT_EQ(HideSecrets(c.text), c.want) << c.text;
}

// In a text the rule flags, numbers are literals too: a PIN, a card number
// or a numeric password goes as a number.
TEST(HideSecrets, ReplacesEveryNumberButNotTheDigitsOfNames) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"UPDATE users SET pin_pwd = 77310042", "UPDATE users SET pin_pwd = '<secret>'"},
      {"SELECT pwd FROM t WHERE a = 1.5 OR b = .5 OR c = 5. OR d = 1e5 OR e = 2.5E-3 OR f = 3e+2",
       "SELECT pwd FROM t WHERE a = '<secret>' OR b = '<secret>' OR c = '<secret>' OR d = '<secret>' OR e = '<secret>' "
       "OR f = '<secret>'"},
      // A sign is an operator.
      {"SELECT pwd FROM t WHERE a = -42 AND b=+7 AND c-1>0",
       "SELECT pwd FROM t WHERE a = -'<secret>' AND b=+'<secret>' AND c-'<secret>'>'<secret>'"},
      // Digits of names; a qualifier's point.
      {"SELECT t1.col_2, 2nd, `3`, x$4, 12abc, 0xZZ, 0x1Fg, t.5 FROM t1 WHERE pwd = 9",
       "SELECT t1.col_2, 2nd, `3`, x$4, 12abc, 0xZZ, 0x1Fg, t.5 FROM t1 WHERE pwd = '<secret>'"},
      // An exponent's digits end the number whatever follows: the server
      // reads 1e55x as 1e55 named x.
      {"SELECT 1e55x AS password, 1e+5x, 12E-3abc, 1ex FROM t",
       "SELECT '<secret>'x AS password, '<secret>'x, '<secret>'abc, 1ex FROM t"},
      // Bytes some character set reads as white space (latin1's no-break
      // space 0xA0, cp866's 0xFF) end and start numbers.
      {"SELECT pin FROM t WHERE pwd =\xa0" "1234\xa0" "AND b = 5678\xff",
       "SELECT pin FROM t WHERE pwd =\xa0'<secret>'\xa0" "AND b = '<secret>'\xff"},
      {"SELECT pwd FROM t WHERE a\xa0" "12 = 1.5\xa0", "SELECT pwd FROM t WHERE a\xa0'<secret>' = '<secret>'\xa0"},
      {"SELECT password FROM t LIMIT 10,20", "SELECT password FROM t LIMIT '<secret>','<secret>'"},
      {"SELECT pwd FROM t WHERE a IN(1,2)AND b=0x1f",
       "SELECT pwd FROM t WHERE a IN('<secret>','<secret>')AND b='<secret>'"},
      {"SELECT pwd FROM t WHERE a = 1.5e", "SELECT pwd FROM t WHERE a = '<secret>'e"},
      // Executable comments are statement text: their numbers go as numbers.
      {"SELECT pwd /*! , 42 */ FROM t", "SELECT pwd /*! , '<secret>' */ FROM t"},
      {"SELECT pwd /*!50100 , 42 */ FROM t", "SELECT pwd /*!50100 '<secret>' */ FROM t"},
  };
  for (const Case& c : cases) EXPECT_EQ(HideSecrets(c.text), c.want) << c.text;
}

// A versioned comment's opening keeps its marker and every digit some
// reading takes for its version, whichever reading the server made of it
// (MySQL reads five digits and the sixth as the body's, and "/*M!" as a
// plain comment); digits beyond, and fewer than five, are the body's. The
// body loses its literals, or all of it where the server may skip it.
TEST(HideSecrets, KeepsAVersionedCommentsOpeningWhole) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"CREATE USER u /*!100000 IDENTIFIED BY 'x' */", "CREATE USER u /*!100000 '<secret>' */"},
      {"CREATE USER u /*M!100000 IDENTIFIED BY 'x' */", "CREATE USER u /*M!100000 '<secret>' */"},
      {"SELECT pwd /*!50700 , 42 */ FROM t", "SELECT pwd /*!50700 '<secret>' */ FROM t"},
      {"SELECT pwd /*M!50700 , 42 */ FROM t", "SELECT pwd /*M!50700 '<secret>' */ FROM t"},
      {"SELECT pwd /*!110000, 42*/ FROM t", "SELECT pwd /*!110000'<secret>'*/ FROM t"},
      {"SELECT pwd /*!1000001 , 42 */", "SELECT pwd /*!100000'<secret>' */"},
      {"SELECT pwd /*!50000123 */", "SELECT pwd /*!500001'<secret>' */"},
      // Fewer than five digits are no version: a number of the body's.
      {"SELECT pwd /*!1 , 42 */", "SELECT pwd /*!'<secret>' , '<secret>' */"},
      {"SELECT pwd /*!1234 */", "SELECT pwd /*!'<secret>' */"},
      {"SELECT pwd /*M!1 , 42 */", "SELECT pwd /*M!'<secret>' */"},
      // A plain comment keeps only its "/*".
      {"SELECT pwd /*100000 x */", "SELECT pwd /*'<secret>' */"},
      {"SELECT pwd /*M 100000 */", "SELECT pwd /*'<secret>' */"},
  };
  for (const Case& c : cases) EXPECT_EQ(HideSecrets(c.text), c.want) << c.text;
  EXPECT_EQ(HideQuotedLiterals("/*!100000 IDENTIFIED BY 'x' */ 12 /*M!100500 0x1F */"),
            "/*!100000 IDENTIFIED BY '<secret>' */ 12 /*M!100500 '<secret>' */");
}

TEST(HideSecrets, ReplacesTheWholeBodyOfEveryCommentKeepingItsMarkers) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"SELECT a FROM users /* password = x */", "SELECT a FROM users /* '<secret>' */"},
      {"SELECT a FROM users -- password: x\nWHERE b = c", "SELECT a FROM users -- '<secret>'\nWHERE b = c"},
      {"SELECT a FROM users # pwd x\nWHERE b = c", "SELECT a FROM users # '<secret>'\nWHERE b = c"},
      {"SELECT a FROM users #pwd x", "SELECT a FROM users #'<secret>'"},
      {"SELECT a FROM users /*pwd x*/WHERE b = c", "SELECT a FROM users /*'<secret>'*/WHERE b = c"},
      {"/* app=shop */ SELECT password FROM t -- x", "/* '<secret>' */ SELECT password FROM t -- '<secret>'"},
      {"SELECT password /**/ FROM t /*  */ --\n", "SELECT password /**/ FROM t /*  */ --\n"},
      // Cut by truncation.
      {"SELECT password FROM t /* the old one was hun", "SELECT password FROM t /* '<secret>'"},
  };
  for (const Case& c : cases) EXPECT_EQ(HideSecrets(c.text), c.want) << c.text;
}

// A sample's text may be cut after it was hidden, and hidden again before
// it leaves: whatever the cut, nothing of a secret comes back and the text
// hidden again is the cut one, or it with the cut placeholder made whole.
TEST(HideSecrets, PlaceholdersSurviveACutAndASecondPass) {
  const std::string text =
      "UPDATE users SET password = 'hunter2', pin = 7731, note = \"x\" /* old: swordfish */ WHERE id = 0x5a71 -- by 99";
  const std::string hidden = HideSecrets(text);
  ASSERT_EQ(hidden,
            "UPDATE users SET password = '<secret>', pin = '<secret>', note = '<secret>' /* '<secret>' */ WHERE id = "
            "'<secret>' -- '<secret>'");
  for (size_t n = 0; n <= hidden.size(); n++) {
    const std::string cut = hidden.substr(0, n);
    const std::string again = HideLiterals(cut);
    SCOPED_TRACE(cut);
    for (const char* secret : {"hunter2", "7731", "swordfish", "5a71", "99"}) {
      EXPECT_EQ(again.find(secret), std::string::npos);
    }
    EXPECT_TRUE(again.starts_with(cut.substr(0, cut.rfind('\'') == std::string::npos ? n : cut.rfind('\''))));
    EXPECT_EQ(HideLiterals(again), again);
  }
}

TEST(HideSecrets, LeavesTextsWithoutSuchAWordAsTheyAre) {
  const char* same[] = {
      "SELECT * FROM t WHERE id = 'x'",
      "SELECT 'http://example.com/a@b', 'https://example.com:8443/'",
      "SELECT note FROM orders WHERE note LIKE 'user:%@%'",
      "SELECT 'a\\' FROM t",
      "INSERT INTO t VALUES (0x7077, 'b', \"c\")",
      "/* app=shop */ SELECT 1 -- 'x'",
      "SELECT `pass`, user FROM t WHERE host = 'h'",
      "CREATE USER 'u'@'h'",
      "UPDATE users SET pin = 77310042 /* reset by ops */ -- ticket 5\n# x",
      "SELECT 1.5e3, .5, 0b01 FROM t1 WHERE c = -7",
      "",
  };
  for (const char* text : same) EXPECT_EQ(HideSecrets(text), text);
}

// A text the slow-log parser cannot read for sure has its literals hidden
// and still may hold a password as a bare word: the value after a secret
// word goes, in the hidden text and in the digest alike, and what plainly
// is no value stays.
TEST(HideValuesAfterSecretWords, ReplacesTheValueAfterEachSecretWord) {
  constexpr std::string_view kQ = "?";
  struct Case {
    std::string_view placeholder;
    const char* text;
    const char* want;
  } cases[] = {
      {kSecretPlaceholder, "SELECT Cnry_plain_e8w, password = Cnry_e8pw FROM appdb.acct",
       "SELECT Cnry_plain_e8w, password = '<secret>' FROM appdb.acct"},
      {kSecretPlaceholder, "secret = CnryA", "secret = '<secret>'"},
      {kSecretPlaceholder, "db_password=CnryB", "db_password='<secret>'"},
      {kSecretPlaceholder, "CREATE USER u IDENTIFIED BY CnryC", "CREATE USER u IDENTIFIED BY '<secret>'"},
      {kSecretPlaceholder, "Authorization: Bearer CnryD", "Authorization: Bearer '<secret>'"},
      {kSecretPlaceholder, "api_key=CnryE", "api_key='<secret>'"},
      {kSecretPlaceholder, "SELECT '<secret>'password=Cnry-H1-'<secret>'",
       "SELECT '<secret>'password='<secret>''<secret>'"},
      // Spellings of the words: joined over a '-' or a blank, backquoted,
      // a name that names a credential, any case.
      {kSecretPlaceholder, "/* '<secret>' */ x-api-key: CnryF", "/* '<secret>' */ x-api-key: '<secret>'"},
      {kSecretPlaceholder, "SET @private key => CnryG", "SET @private key => '<secret>'"},
      {kSecretPlaceholder, "SELECT `db password` <> CnryH", "SELECT `db password` <> '<secret>'"},
      {kSecretPlaceholder, "SET GLOBAL wsrep_sst_auth = Cnry:pw", "SET GLOBAL wsrep_sst_auth = '<secret>'"},
      {kSecretPlaceholder, "SET @sstAuth := CnryI", "SET @sstAuth := '<secret>'"},
      {kSecretPlaceholder, "UPDATE t SET S3_Secret_Key==CnryJ", "UPDATE t SET S3_Secret_Key=='<secret>'"},
      {kSecretPlaceholder, "SELECT AES_ENCRYPT(c, CnryK)", "SELECT AES_ENCRYPT('<secret>', CnryK)"},
      // Connectives, comments as HideLiterals leaves them, line breaks.
      {kSecretPlaceholder, "WHERE secret LIKE CnryL", "WHERE secret LIKE '<secret>'"},
      {kSecretPlaceholder, "WHERE token IS CnryM", "WHERE token IS '<secret>'"},
      {kSecretPlaceholder, "SELECT private_key AS CnryN", "SELECT private_key AS '<secret>'"},
      {kSecretPlaceholder, "SET PASSWORD FOR CnryO", "SET PASSWORD FOR '<secret>'"},
      {kSecretPlaceholder, "WHERE passwd != CnryP AND x <=> y", "WHERE passwd != '<secret>' AND x <=> y"},
      {kSecretPlaceholder, "UPDATE t SET token /*'<secret>'*/ = CnryQ WHERE id = '<secret>'",
       "UPDATE t SET token /*'<secret>'*/ = '<secret>' WHERE id = '<secret>'"},
      {kSecretPlaceholder, "WHERE passwd -- '<secret>'\n  = CnryR", "WHERE passwd -- '<secret>'\n  = '<secret>'"},
      {kSecretPlaceholder, "WHERE pwd # '<secret>'\r\n= CnryS", "WHERE pwd # '<secret>'\r\n= '<secret>'"},
      {kSecretPlaceholder, "SET GLOBAL wsrep_sst_auth /*!100000 = CnryT */",
       "SET GLOBAL wsrep_sst_auth /*!100000 = '<secret>' */"},
      {kSecretPlaceholder, "ALTER USER u IDENTIFIED\n  BY\n  CnryU;", "ALTER USER u IDENTIFIED\n  BY\n  '<secret>';"},
      {kSecretPlaceholder, "password\t=\nCnryV", "password\t=\n'<secret>'"},
      // What one value is: a run up to white space or punctuation, a
      // backquoted name or a quoted part whole.
      {kSecretPlaceholder, "api_key=Cnry.x/y+z, n", "api_key='<secret>', n"},
      {kSecretPlaceholder, "password: Cnry_e8pw;x", "password: '<secret>';x"},
      {kSecretPlaceholder, "SELECT password = `Cn ry` FROM t", "SELECT password = '<secret>' FROM t"},
      {kSecretPlaceholder, "password = #Cnry\nx", "password = '<secret>'\nx"},
      {kSecretPlaceholder, "password = \"Cn ry", "password = '<secret>'"},
      // A run up to a placeholder goes, an introducer too: it cannot be
      // told from the end of a password.
      {kSecretPlaceholder, "SET GLOBAL wsrep_sst_auth = N'<secret>'",
       "SET GLOBAL wsrep_sst_auth = '<secret>''<secret>'"},
      // A value that holds a secret word, or a plugin's name before BY, AS
      // or USING, has a value of its own.
      {kSecretPlaceholder, "IDENTIFIED WITH caching_sha2_password BY CnryW",
       "IDENTIFIED WITH '<secret>' BY '<secret>'"},
      {kSecretPlaceholder, "IDENTIFIED WITH ed25519 AS CnryX", "IDENTIFIED WITH '<secret>' AS '<secret>'"},
      {kSecretPlaceholder, "IDENTIFIED VIA ed25519 USING PASSWORD(CnryY)",
       "IDENTIFIED VIA '<secret>' USING '<secret>'('<secret>')"},
      {kSecretPlaceholder, "SET PASSWORD = PASSWORD(CnryZ)", "SET PASSWORD = '<secret>'('<secret>')"},
      // A digest's literals are '?'.
      {kQ, "select cnry_plain_e?w , password = cnry_?pw from appdb . acct",
       "select cnry_plain_e?w , password = ? from appdb . acct"},
      {kQ, "create user ? @ ? identified by cnry_e?pw", "create user ? @ ? identified by ?"},
      {kQ, "set global wsrep_sst_auth = cnry:? , x = ?", "set global wsrep_sst_auth = ? , x = ?"},
      {kQ, "select * from hooks where hdr = authorization : bearer cnry.?",
       "select * from hooks where hdr = authorization : bearer ?"},
  };
  for (const Case& c : cases) {
    const std::string hidden = HideValuesAfterSecretWords(c.text, c.placeholder);
    EXPECT_EQ(hidden, c.want) << c.text;
    EXPECT_EQ(HideValuesAfterSecretWords(hidden, c.placeholder), hidden) << c.text;
  }
  struct Same {
    std::string_view placeholder;
    const char* text;
  } same[] = {
      {kSecretPlaceholder, "SELECT password FROM users"},
      {kSecretPlaceholder, "SELECT token, id FROM t"},
      {kSecretPlaceholder, "UPDATE t SET password = '<secret>' WHERE id = '<secret>'"},
      {kSecretPlaceholder, "SELECT 1 FROM t WHERE password IS NULL AND secret IN ('<secret>')"},
      {kSecretPlaceholder, "INSERT INTO t (password) VALUES ('<secret>')"},
      {kSecretPlaceholder, "CONNECTION='<secret>' password = <secret>"},
      {kSecretPlaceholder, "SELECT x FROM t WHERE a = 1 OR token\nOR b"},
      {kSecretPlaceholder, "SELECT secret = select"},
      {kSecretPlaceholder, "SELECT '<secret>' AS a, '<secret>' x, <secret> y"},
      {kSecretPlaceholder, "SELECT oauth = Cnry, user_auth Cnry, auth := Cnry"},
      {kSecretPlaceholder, "password"},
      {kSecretPlaceholder, "password =\n"},
      {kSecretPlaceholder, "SELECT Cnry_plain, x = Cnry FROM t"},
      {kSecretPlaceholder, ""},
      {kQ, "update t set password = ? where id = ?"},
      {kQ, "select token , id from t"},
      {kQ, "select * from t where api_key in ( ... )"},
  };
  for (const Same& c : same) EXPECT_EQ(HideValuesAfterSecretWords(c.text, c.placeholder), c.text) << c.text;
}

// The text is read once whatever it holds: a text of a MiB of secret words,
// values and unclosed comments comes back as it should.
TEST(HideValuesAfterSecretWords, ReadsAMiBOfText) {
  std::string text, want;
  while (text.size() < (1u << 20)) {
    text += "password /*'<secret>'*/ = Cnry, api -- '<secret>'\n";
    want += "password /*'<secret>'*/ = '<secret>', api -- '<secret>'\n";
  }
  EXPECT_EQ(HideValuesAfterSecretWords(text, kSecretPlaceholder), want);
  const std::string unclosed = "password = Cnry /*" + std::string(1u << 20, 'x');
  EXPECT_EQ(HideValuesAfterSecretWords(unclosed, kSecretPlaceholder),
            "password = '<secret>' /*" + std::string(1u << 20, 'x'));
  std::string words;
  while (words.size() < (1u << 20)) words += "token # token # ";
  EXPECT_EQ(HideValuesAfterSecretWords(words, kSecretPlaceholder), words);
}

TEST(HideQuoted, ReplacesFromTheFirstQuoteToTheLast) {
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {
      {"You have an error in your SQL syntax; check the manual for the right syntax to use near 'BY 'pw'' at line 1",
       "You have an error in your SQL syntax; check the manual for the right syntax to use near '<secret>' at line 1"},
      {"Truncated incorrect DOUBLE value: \"pw\"", "Truncated incorrect DOUBLE value: '<secret>'"},
      {"(users.password = 'pw' and users.id = 5)", "(users.password = '<secret>' and users.id = 5)"},
      {"(t.a = 'x' and t.password = 'y')", "(t.a = '<secret>')"},
      {"near 'pw", "near '<secret>'"},
      {"Unknown column `password`", "Unknown column `password`"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HideQuoted(c.message), c.want) << c.message;
}

// What the server prints of a flagged statement's expressions: the quotes
// are not escaped, so only the outermost are sure; the numbers outside them
// go too, names keep their digits.
TEST(HidePrinted, ReplacesTheQuotedSpanAndTheNumbersOutsideIt) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"users.`password` = 0x5a71c0de", "users.`password` = '<secret>'"},
      {"users.pin_pwd = 77310042", "users.pin_pwd = '<secret>'"},
      {"t1.c2 > 10.5e3 and t1.c3 < -.5", "t1.c2 > '<secret>' and t1.c3 < -'<secret>'"},
      {"(t.a = 'x' and t.b = 'y') or t.c = 5 or t.d = 0b101",
       "(t.a = '<secret>') or t.c = '<secret>' or t.d = '<secret>'"},
      {"t.n = 12 and t.p = 'it''s'", "t.n = '<secret>' and t.p = '<secret>'"},
      {"t.p = 'cut", "t.p = '<secret>'"},
      {"`t 5`.`c 6` = 7", "`t 5`.`c 6` = '<secret>'"},
      {"<union1,2>", "<union1,'<secret>'>"},
      {"t.a = 1 /*!100000 and t.b = 2 */ /*M!1 3 */",
       "t.a = '<secret>' /*!100000 and t.b = '<secret>' */ /*M!'<secret>' '<secret>' */"},
      {"ALL", "ALL"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HidePrinted(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace bw::core::sqltext
