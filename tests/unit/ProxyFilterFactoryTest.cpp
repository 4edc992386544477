// The connector factory over the registry: the real registry on Windows
// (under wine), a .reg file named by VELINOR_REGISTRY_FILE elsewhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "LogCapture.h"
#include "ProxyFilterFactory.h"
#include "RegistryStore.h"
#include "proxyfilter/BaseProxyFilter.h"
#include "proxyfilter/HttpProxyFilter.h"
#include "proxyfilter/Sock4AProxyFilter.h"
#include "proxyfilter/Sock4ProxyFilter.h"
#include "proxyfilter/Sock5ProxyFilter.h"

namespace {

using vlog::Level;
using vtest::LogCapture;
using vtest::RegistryStore;
using vtest::Stored;
using vtest::StoredValue;

// Holds a colon and a quote, so it comes back whole only if neither is treated as a separator or
// as the end of the text.
const char kPassword[] = "pa55:w\"rd";

/// The six settings of a SOCKS5 proxy with credentials; change() edits one.
struct Settings {
  // Each entry has a name, a kind, a text and a number, and the kind tells which of the last two
  // counts. The port is stored as text, while the connector type and the credentials switch are
  // numbers.
  std::vector<StoredValue> values = {{"ConnectType", Stored::Dword, "", 4},
                                     {"ProxyAddr", Stored::Text, "192.168.1.2", 0},
                                     {"ProxyPort", Stored::Text, "1080", 0},
                                     {"UserAuth", Stored::Dword, "", 1},
                                     {"UserName", Stored::Text, "quote user", 0},
                                     {"Password", Stored::Text, kPassword, 0}};
  // Replaces the whole entry, its kind included, so a setting can also be stored with the wrong
  // type on purpose. A name that is not in the list changes nothing. Returning the object lets a
  // case chain several edits.
  Settings& dword(const std::string& name, uint32_t v) {
    for (StoredValue& s : values)
      if (s.name == name) s = {name, Stored::Dword, "", v};
    return *this;
  }
  Settings& text(const std::string& name, const std::string& v) {
    for (StoredValue& s : values)
      if (s.name == name) s = {name, Stored::Text, v, 0};
    return *this;
  }
  Settings& without(const std::string& name) {
    for (auto it = values.begin(); it != values.end(); ++it)
      if (it->name == name) {
        // erase() invalidates the iterator, so the loop has to stop here.
        values.erase(it);
        break;
      }
    return *this;
  }
};

/// The connector a "ConnectType" names, as the factory must build it.
std::type_index connectorType(uint32_t connectType) {
  // 0, 5 and any other unknown number fall to the base class, which is itself the direct
  // connector.
  switch (connectType) {
    case 1: return typeid(HttpProxyFilter);
    case 2: return typeid(Sock4ProxyFilter);
    case 3: return typeid(Sock4AProxyFilter);
    case 4: return typeid(Sock5ProxyFilter);
    default: return typeid(BaseProxyFilter);
  }
}

class ProxyFilterFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where the store is not usable the whole test is skipped, so nothing is written to the real
    // settings of the user.
    if (!RegistryStore::usable()) GTEST_SKIP() << "writes HKCU\\Software\\MARLUX\\Config: only under wine";
  }
  void TearDown() override {
    // TearDown() runs after a skipped SetUp() as well. Without this second check a skipped test
    // would still remove the key.
    if (RegistryStore::usable()) store_.remove();
  }

  RegistryStore store_;
  LogCapture logs_;
};

const asio::ip::tcp::endpoint kNoEndpoint(asio::ip::address_v4::any(), 0);

asio::ip::tcp::endpoint proxyAt(const char* address, unsigned short port) {
  return asio::ip::tcp::endpoint(asio::ip::make_address_v4(address), port);
}

}  // namespace

TEST_F(ProxyFilterFactoryTest, TheSettingsChooseAndConfigureTheConnector) {
  // The address buffer takes 49 characters and a NUL: 11 + 39 = 50 characters are too long, 15 +
  // 34 = 49 are read whole and fail only as an address. Ports are read as a number up to the first
  // other character and cut to 16 bits, so 65537 gives 1, -1 gives 65535 and " +8080x1" gives
  // 8080.
  struct Case {
    const char* what;
    Settings settings;
    uint32_t type;  // the connector expected, as a ConnectType; 0 = direct
    asio::ip::tcp::endpoint proxy;
    bool auth;
  } cases[] = {
      {"HTTP", Settings().dword("ConnectType", 1).dword("UserAuth", 0), 1, proxyAt("192.168.1.2", 1080), false},
      {"SOCKS4", Settings().dword("ConnectType", 2).dword("UserAuth", 0), 2, proxyAt("192.168.1.2", 1080), false},
      {"SOCKS4a", Settings().dword("ConnectType", 3).dword("UserAuth", 0), 3, proxyAt("192.168.1.2", 1080), false},
      {"SOCKS5 without credentials", Settings().dword("UserAuth", 0), 4, proxyAt("192.168.1.2", 1080), false},
      {"SOCKS5 with credentials", Settings(), 4, proxyAt("192.168.1.2", 1080), true},
      {"HTTP with credentials", Settings().dword("ConnectType", 1), 1, proxyAt("192.168.1.2", 1080), true},
      {"UserAuth other than 1", Settings().dword("UserAuth", 2), 4, proxyAt("192.168.1.2", 1080), false},
      {"type 0", Settings().dword("ConnectType", 0), 0, kNoEndpoint, false},
      {"type 5", Settings().dword("ConnectType", 5), 0, kNoEndpoint, false},
      {"type all ones", Settings().dword("ConnectType", 0xFFFFFFFFu), 0, kNoEndpoint, false},
      {"HTTP without Password", Settings().dword("ConnectType", 1).without("Password"), 0, kNoEndpoint, false},
      {"no ConnectType", Settings().without("ConnectType"), 0, kNoEndpoint, false},
      {"no UserAuth", Settings().without("UserAuth"), 0, kNoEndpoint, false},
      {"ProxyAddr longer than its buffer", Settings().text("ProxyAddr", "192.168.1.2" + std::string(39, ' ')), 0,
       kNoEndpoint, false},
      {"ProxyPort longer than its buffer", Settings().text("ProxyPort", "0000001080"), 0, kNoEndpoint, false},
      {"UserName longer than its buffer", Settings().text("UserName", std::string(50, 'u')), 0, kNoEndpoint, false},
      {"ProxyAddr of 49 characters fills its buffer", Settings().text("ProxyAddr", "010.000.000.001" + std::string(34, ' ')),
       0, kNoEndpoint, false},  // read whole, then refused as an address (and logged)
      {"port above 65535 keeps its low 16 bits", Settings().text("ProxyPort", "65537"), 4, proxyAt("192.168.1.2", 1),
       true},
      {"port read like atoi", Settings().text("ProxyPort", " +8080x1"), 4, proxyAt("192.168.1.2", 8080), true},
      {"negative port", Settings().text("ProxyPort", "-1"), 4, proxyAt("192.168.1.2", 65535), true},
      {"empty port", Settings().text("ProxyPort", ""), 4, proxyAt("192.168.1.2", 0), true},
      {"leading zeros in the address", Settings().text("ProxyAddr", "010.0.0.001"), 4, proxyAt("10.0.0.1", 1080), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases with a setting left out rely on this write leaving nothing behind from the case
    // before.
    store_.write(c.settings.values);
    // A fatal failure inside a helper ends only the helper, so the test has to ask for it and stop
    // by itself.
    if (HasFatalFailure()) return;
    const std::shared_ptr<BaseProxyFilter> made = createProxyFilter();
    ASSERT_TRUE(made);
    // typeid on the object gives its exact class. A cast would not do, since each proxy connector
    // also passes as the base class.
    EXPECT_TRUE(std::type_index(typeid(*made)) == connectorType(c.type));
    EXPECT_EQ(made->proxyEndpoint_, c.proxy);
    EXPECT_EQ(made->useAuth_, c.auth);
    if (c.auth) {
      EXPECT_EQ(made->userName_, "quote user");
      EXPECT_TRUE(made->password_ == kPassword);  // compared without printing it
    } else {
      // The store still holds a user name and a password in these cases, but without
      // authentication they must not reach the connector.
      EXPECT_TRUE(made->userName_.empty());
      EXPECT_TRUE(made->password_.empty());
    }
  }
  // The one WARN is the refused address; the password is in no line.
  EXPECT_EQ(logs_.count(Level::Warn, ""), 1u);
  for (const vtest::LogRecord& r : logs_.records()) EXPECT_EQ(r.text.find("pa55"), std::string::npos);
}

TEST_F(ProxyFilterFactoryTest, AnAddressThatIsNoDottedIpv4GivesTheDirectConnectorAndAWarning) {
  // Too few or too many parts, an empty part, a number above 255, hex, a sign, and a blank or tab
  // at either end or inside. Leading zeros are not in this list: the test above expects them to be
  // accepted.
  const char* addresses[] = {"proxy.example", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4",
                             "1..2.3",        "",      "0x7f.0.0.1", "1.2.3.-4", "1.2.3.4\t9"};
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    // Cleared for each address, so that the single warning found below belongs to this one.
    logs_.clear();
    store_.write(Settings().text("ProxyAddr", address).values);
    if (HasFatalFailure()) return;
    const std::shared_ptr<BaseProxyFilter> made = createProxyFilter();
    ASSERT_TRUE(made);
    EXPECT_TRUE(std::type_index(typeid(*made)) == std::type_index(typeid(BaseProxyFilter)));
    EXPECT_EQ(made->proxyEndpoint_, kNoEndpoint);
    EXPECT_FALSE(made->useAuth_);
    const auto warns = logs_.lines(Level::Warn, "createProxyFilter\t");
    // Fatal, because the next check reads warns[0].
    ASSERT_EQ(warns.size(), 1u);
    std::string shown = address;
    // A tab separates the fields of a log line, so the one inside the value is written as \x09;
    // the 9 after it is the last character of the address.
    if (shown == "1.2.3.4\t9") shown = "1.2.3.4\\x099";  // kept on one line
    EXPECT_EQ(warns[0], "createProxyFilter\tProxyAddr is no IPv4 address, connecting directly: ProxyAddr=" + shown +
                            "\tConnectType=4");
  }
}

TEST_F(ProxyFilterFactoryTest, NoKeyGivesTheDirectConnectorWithoutAWord) {
  store_.remove();
  const std::shared_ptr<BaseProxyFilter> made = createProxyFilter();
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::type_index(typeid(*made)) == std::type_index(typeid(BaseProxyFilter)));
  EXPECT_EQ(made->proxyEndpoint_, kNoEndpoint);
  // Silence holds for all levels here. With a key present even a direct connection is reported at
  // Info level, as the last test shows.
  EXPECT_TRUE(logs_.records().empty());

  // Read anew on every call: a key written now applies to the next connector.
  store_.write(Settings().values);
  if (HasFatalFailure()) return;
  // The same process answered with no proxy a moment ago, so a result cached from the first call
  // would fail here.
  EXPECT_EQ(createProxyFilter()->proxyEndpoint_, proxyAt("192.168.1.2", 1080));
}

// What the link's log says: the connector and the proxy it uses (the user
// name, never the password), and a value stored with the wrong type, which
// is read all the same.
TEST_F(ProxyFilterFactoryTest, TheLogSaysWhichConnectorALinkGetsAndNamesAValueOfTheWrongType) {
  // The start of the warning for a stored value of another type. The type numbers that follow it
  // in the cases are the registry's own: 1 is REG_SZ and 4 is REG_DWORD.
  const std::string wrongType = "readUpstreamProxySettings\tvalue of the wrong type. name=";
  struct Case {
    const char* what;
    Settings settings;
    // What follows the tag in the one Info line. A direct connection names its reason: either the
    // ConnectType or the setting that could not be read. A user is named only when credentials are
    // used.
    std::string info;
    // A wrong type alone does not stop the factory. 1080 is 0x0438, stored low byte first as 38 04
    // 00 00; read as text that is "8" and a control character, so the port becomes 8.
    std::string warn;  // "" for none
  } cases[] = {
      {"SOCKS5 with credentials", Settings(),
       "connector=SOCKS5\tproxy=192.168.1.2:1080\tuser=quote user", ""},
      {"HTTP", Settings().dword("ConnectType", 1).dword("UserAuth", 0),
       "connector=HTTP CONNECT\tproxy=192.168.1.2:1080", ""},
      {"SOCKS4a", Settings().dword("ConnectType", 3).dword("UserAuth", 0), "connector=SOCKS4a\tproxy=192.168.1.2:1080",
       ""},
      {"type 0", Settings().dword("ConnectType", 0), "connector=direct\tConnectType=0", ""},
      {"no Password", Settings().without("Password"), "connector=direct\tvalue missing or too long: Password", ""},
      // "4" and its NUL read as a dword: 0x34.
      {"ConnectType as text", Settings().text("ConnectType", "4"), "connector=direct\tConnectType=52",
       wrongType + "ConnectType\ttype=1\texpected=REG_DWORD"},
      // 1080 as four bytes, read as text up to the first NUL: "8\x04".
      {"ProxyPort as a dword", Settings().dword("ProxyPort", 1080),
       "connector=SOCKS5\tproxy=192.168.1.2:8\tuser=quote user", wrongType + "ProxyPort\ttype=4\texpected=REG_SZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    store_.write(c.settings.values);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(createProxyFilter());
    // Comparing the full list also checks that each connector writes exactly one such line.
    EXPECT_EQ(logs_.lines(Level::Info, "createProxyFilter\t"),
              std::vector<std::string>{"createProxyFilter\t" + c.info});
    // The empty tag takes in warnings from any function, so an unexpected one fails the case too.
    EXPECT_EQ(logs_.lines(Level::Warn, ""),
              c.warn.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warn});
    // Looks through the records of every level, not just the two compared above.
    for (const vtest::LogRecord& r : logs_.records()) EXPECT_EQ(r.text.find("pa55"), std::string::npos);
  }
}
