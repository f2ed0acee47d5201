#include "game/client_names.h"

#include <array>

namespace zentrel::client_names {
namespace {

using platform::ClientKind;

constexpr std::array<platform::KnownProgram, 8> kTable = {{
    {"RobloxPlayer", ClientKind::kPlayer},
    {"RobloxPlayerBeta", ClientKind::kPlayer},
    {"RobloxPlayerBeta.exe", ClientKind::kPlayer},
    {"sober", ClientKind::kPlayer},
    {"org.vinegarhq.Sober", ClientKind::kPlayer},
    {"RobloxStudio", ClientKind::kStudio},
    {"RobloxStudioBeta", ClientKind::kStudio},
    {"RobloxStudioBeta.exe", ClientKind::kStudio},
}};

}  // namespace

std::span<const platform::KnownProgram> table() { return kTable; }

}  // namespace zentrel::client_names
