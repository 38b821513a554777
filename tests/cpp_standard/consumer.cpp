// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <daemonkit/daemonkit.hpp>

int main() {
  const std::optional<std::string> encoded = daemonkit::encode_keyfile_value("a");
  return encoded == std::optional<std::string>("YQ%%") && __cplusplus >= 201703L ? 0 : 1;
}
