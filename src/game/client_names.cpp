#include "game/client_names.h"

#include <array>

namespace zentrel::client_names {
namespace {

constexpr std::string_view kPlayerOwner = "Roblox";
constexpr std::string_view kStudioOwner = "RobloxStudio";

constexpr std::array<platform::KnownProgram, 8> kTable = {{
    {"RobloxPlayer", kPlayerBundleId, kPlayerOwner},
    {"RobloxPlayerBeta", kPlayerBundleId, kPlayerOwner},
    {"RobloxPlayerBeta.exe", kPlayerBundleId, kPlayerOwner},
    {"sober", kPlayerBundleId, kPlayerOwner},
    {"org.vinegarhq.Sober", kPlayerBundleId, kPlayerOwner},
    {"RobloxStudio", kStudioBundleId, kStudioOwner},
    {"RobloxStudioBeta", kStudioBundleId, kStudioOwner},
    {"RobloxStudioBeta.exe", kStudioBundleId, kStudioOwner},
}};

}  // namespace

std::span<const platform::KnownProgram> table() { return kTable; }

}  // namespace zentrel::client_names
