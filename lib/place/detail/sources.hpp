// Internal: the databases a Locator reads, behind one small interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "place/place.hpp"

namespace place::detail {

/// One database. `Fill` sets what it knows of `address` (a public address
/// in text form) into `p`; false when it knows nothing.
class Source {
public:
    virtual ~Source() = default;
    virtual bool Fill(const std::string& address, Place& p) = 0;
    [[nodiscard]] virtual const std::string& Name() const = 0;
};

/// The MaxMind-format database at `path` (libmaxminddb), reopened when the
/// file changes.
[[nodiscard]] base::Result<std::unique_ptr<Source>> OpenMaxMind(const std::string& path);

/// IPFire's location database at `path` (libloc).
[[nodiscard]] base::Result<std::unique_ptr<Source>> OpenLocation(const std::string& path);

}  // namespace place::detail
