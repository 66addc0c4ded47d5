/*
 * Holds the built-in guard pattern lists as fixed arrays of string views. It copies them once into
 * a shared default GuardConfig, and builds any other configuration by passing those defaults and a
 * JSON object to the override step.
 */
#include "Hook/Guard/GuardConfig.h"

#include "Hook/Guard/GuardSettingsLoader.h"

namespace tervix {

// Each array's declared size must equal its entry count: extra initializers do not compile, and
// missing ones leave empty string_view slots that toList would copy as empty patterns.
const std::array<std::string_view, 17> GuardConfig::defaultBlockedCommands = {
    R"(rm\s+(-[a-zA-Z]*f[a-zA-Z]*\s+(-[a-zA-Z]*r|--recursive)|(-[a-zA-Z]*r[a-zA-Z]*\s+(-[a-zA-Z]*f|--force))|--force\s+--recursive|--recursive\s+--force)\s+(/\s|/\s*$|~/|~\s|/\s*\*|\$HOME))",
    R"(rm\s+-rf\s+/\s*$)",
    R"(rm\s+-rf\s+~/)",
    R"(rm\s+-rf\s+\$HOME)",
    R"(rm\s+-rf\s+\.\s*$)",
    R"(\bmkfs\b)",
    R"(\bdd\s+if=)",
    R"(>\s*/dev/sd)",
    R"(:\(\)\{\s*:\|:\s*&\s*\}\s*;)",
    R"(\bshutdown\b)",
    R"(\breboot\b)",
    R"(\bhalt\b)",
    R"(\binit\s+0\b)",
    R"(chmod\s+(-R\s+)?777\s+/)",
    R"(curl\s+[^|]*\|\s*(ba)?sh)",
    R"(wget\s+[^|]*\|\s*(ba)?sh)",
    R"(curl\s+[^|]*\|\s*sudo\s+(ba)?sh)",
};

const std::array<std::string_view, 12> GuardConfig::defaultWarnCommands = {
    R"(rm\s+-rf\b)",
    R"(rm\s+-r\s+-f\b)",
    R"(rm\s+-fr\b)",
    R"(kill\s+-9\b)",
    R"(pkill\s+-9\b)",
    R"(killall\b)",
    R"(docker\s+system\s+prune)",
    R"(docker\s+rm\s+-f)",
    R"(docker\s+rmi\s+-f)",
    R"(DROP\s+(TABLE|DATABASE|SCHEMA)\b)",
    R"(TRUNCATE\s+TABLE\b)",
    R"(DELETE\s+FROM\s+\w+\s*;?\s*$)",
};

const std::array<std::string_view, 24> GuardConfig::defaultProtectedFiles = {
    ".env",
    ".env.*",
    ".env.local",
    ".env.production",
    ".env.staging",
    "**/credentials*",
    "**/secrets.yml",
    "**/secrets.yaml",
    "**/secrets.json",
    "**/*.pem",
    "**/*.key",
    "**/id_rsa",
    "**/id_rsa.pub",
    "**/id_ed25519",
    "**/id_ed25519.pub",
    "**/.ssh/authorized_keys",
    "**/.ssh/known_hosts",
    "**/.aws/credentials",
    "**/.aws/config",
    "**/.config/gcloud/*",
    ".git/config",
    "**/.netrc",
    "**/.npmrc",
    "**/.pypirc",
};

const std::array<std::string_view, 5> GuardConfig::defaultWarnFiles = {
    "*.lock", "*lock.json", "*lock.yaml", ".gitignore", ".dockerignore",
};

const std::array<std::string_view, 5> GuardConfig::defaultProtectedBranches = {
    "main", "master", "develop", "release/*", "production",
};

const std::array<std::string_view, 22> GuardConfig::defaultInfraFiles = {
    "Dockerfile",
    "Dockerfile.*",
    "docker-compose*.yml",
    "docker-compose*.yaml",
    ".github/**",
    ".gitlab-ci.yml",
    ".gitlab-ci/**",
    "Jenkinsfile",
    ".circleci/**",
    "**/*.tf",
    "**/terraform/**",
    "**/k8s/**",
    "**/kubernetes/**",
    "**/helm/**",
    "Makefile",
    "justfile",
    "Procfile",
    ".buildpacks",
    "fly.toml",
    "render.yaml",
    "vercel.json",
    "netlify.toml",
};

namespace {

// N is deduced from the array, so every slot is copied in order, each view becoming an owned
// std::string.
template <size_t N>
std::vector<std::string> toList(const std::array<std::string_view, N>& items) {
    return {items.begin(), items.end()};
}

// Fills only the six pattern lists; every other GuardConfig field keeps its in-class default.
GuardConfig makeDefaults() {
    GuardConfig config;
    config.blocked_command_patterns = toList(GuardConfig::defaultBlockedCommands);
    config.warn_command_patterns = toList(GuardConfig::defaultWarnCommands);
    config.protected_file_patterns = toList(GuardConfig::defaultProtectedFiles);
    config.warn_file_patterns = toList(GuardConfig::defaultWarnFiles);
    config.git_protected_branches = toList(GuardConfig::defaultProtectedBranches);
    config.infra_file_patterns = toList(GuardConfig::defaultInfraFiles);
    return config;
}

}  // namespace

// The config is built on the first call (static-local initialisation is thread-safe in C++) and
// returned by reference, so a caller that wants changes must copy it first.
const GuardConfig& GuardConfig::defaults() {
    static const GuardConfig builtIn = makeDefaults();
    return builtIn;
}

// Starting from the shared defaults means that keys absent from object leave the built-in lists in
// place; what a present key does is decided by applyOverrides.
GuardConfig GuardConfig::fromDict(const platform::json::Value& object) {
    return HookHandler::applyOverrides(defaults(), object);
}

}  // namespace tervix
