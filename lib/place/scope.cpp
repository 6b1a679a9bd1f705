// Addresses no database places: private, loopback and the like.
#include "place/place.hpp"

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace place {
namespace {

bool inRange(std::uint32_t a, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
}

// The IPv4 ranges of the special-purpose registry that are not on the
// public internet (RFC 6890).
bool privateV4(std::uint32_t a) {
    return inRange(a, 0x00000000, 8) || inRange(a, 0x0A000000, 8) || inRange(a, 0x64400000, 10) ||
           inRange(a, 0x7F000000, 8) || inRange(a, 0xA9FE0000, 16) || inRange(a, 0xAC100000, 12) ||
           inRange(a, 0xC0A80000, 16);
}

// Ranges set aside for documentation, benchmarks, multicast and future use:
// on no network, so no database can place them (RFC 5737, 2544, 5771, 1112).
bool reservedV4(std::uint32_t a) {
    return inRange(a, 0xC0000200, 24) || inRange(a, 0xC6336400, 24) || inRange(a, 0xCB007100, 24) ||
           inRange(a, 0xC6120000, 15) || inRange(a, 0xE0000000, 3);
}

Scope v4Scope(std::uint32_t a) {
    if (privateV4(a)) return Scope::Private;
    return reservedV4(a) ? Scope::Reserved : Scope::Public;
}

}  // namespace

Scope ScopeOf(std::string_view address) {
    if (address.empty() || address.size() > INET6_ADDRSTRLEN) return Scope::Invalid;
    const std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4Scope(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return Scope::Invalid;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::uint32_t a = 0;
        std::memcpy(&a, &v6.s6_addr[12], 4);
        return v4Scope(ntohl(a));
    }
    // 2001:db8::/32, documentation (RFC 3849), and multicast.
    if ((v6.s6_addr[0] == 0x20 && v6.s6_addr[1] == 0x01 && v6.s6_addr[2] == 0x0d && v6.s6_addr[3] == 0xb8) ||
        IN6_IS_ADDR_MULTICAST(&v6))
        return Scope::Reserved;
    const bool uniqueLocal = (v6.s6_addr[0] & 0xfe) == 0xfc;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || uniqueLocal)
        return Scope::Private;
    return Scope::Public;
}

}  // namespace place
