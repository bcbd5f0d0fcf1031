/*
 * Prints the server configuration for debugging, walking the record with forEachField so that the
 * lines follow the field table. The C++ type of a value, not its wire kind, picks the printed form
 * at compile time.
 */
#include "queues/server_configuration.h"

#include <string_view>
#include <type_traits>

#include "common/secrets.h"
#include "common/text.h"

namespace control {

void print(std::ostream& out, const Server_Configuration_Fields& record, unsigned depth) {
    const std::string indent(2 * depth, ' ');
    forEachField(record, [&](const char* name, ConfigWire wire, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        out << indent << name << ": ";
        // Must come before the value branches: a secret field ends its line after the label.
        if (secrets::isSecretField("control::Server_Configuration_Fields", name)) {
            out << '\n';
            return;
        }
        if constexpr (std::is_same_v<T, std::string>) {
            out << quoteEscaped(value) << '\n';
        } else if constexpr (std::is_same_v<T, bool>) {
            out << (value ? "true" : "false") << '\n';
        } else if constexpr (std::is_same_v<T, utime>) {
            out << utime2secstr(value) << '\n';
        } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
            // At depth 0 the elements are indented by four spaces and the closing brace by two.
            const std::string inner(2 * (depth + 1), ' ');
            out << "set {\n";
            for (const auto& element : value) out << inner << "  " << quoteEscaped(element) << '\n';
            out << inner << "}\n";
        } else {
            (void)wire;
            // The integer kinds, int32_t, uint32_t and uint16_t, fit in int64_t without loss.
            out << static_cast<int64_t>(value) << '\n';
        }
    });
}

}  // namespace control
