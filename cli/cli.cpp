#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include "ipc/client.h"
#include "posture_command.h"
#include "protection_view.h"
#include "utils/constants.h"
#include "utils/errors.h"

namespace quillmarsh::cli {
namespace {

constexpr const char* EXIT_CODES_HELP =
    "Exit codes: 0 done; 1 refused by the service (or the sign-in did not succeed, or connect "
    "did not reach every site: the sites not reached are named); 2 usage "
    "error; 3 the service is not running or did not answer; 4 this account may not control the "
    "service; 5 this build of the service does not offer that yet.";

std::string trim(std::string s) {
    const auto start = s.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    const auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(start, end - start + 1);
}

class Session {
  public:
    Session(Io io, Call call) : io_(io), call_(std::move(call)) {}

    // Runs one method; on failure prints the sentence and sets the exit code.
    std::optional<Json> ask(const std::string& method, const Json& payload = Json::object()) {
        try {
            return call_(method, payload);
        } catch (const ipc::IpcUnavailable& e) {
            io_.err << e.reason() << "\n";
            code_ = EXIT_UNREACHABLE;
        } catch (const ipc::IpcNotPermitted& e) {
            io_.err << e.reason() << "\n";
            code_ = EXIT_NOT_PERMITTED;
        } catch (const AgentError& e) {
            io_.err << (e.reason().empty() ? UNEXPLAINED_REASON : e.reason()) << "\n";
            code_ = EXIT_REFUSED;
        }
        return std::nullopt;
    }
    int code() const { return code_; }
    void fail(int code) { code_ = code; }
    Io& io() { return io_; }

  private:
    Io io_;
    Call call_;
    int code_ = EXIT_OK;
};

std::string site_label(const Json& site) {
    const Json name = site.value("name", Json());
    return text(name.is_string() && !name.get<std::string>().empty()
                    ? name
                    : site.value("site_id", Json()));
}

// Whether the device is on the org's network through at least one site: the
// service's `connected` (lifecycle and an interface up) with, when it lists
// sites, one that is carrying. An interface whose appliance never answered
// carries nothing.
bool reaches_network(const Json& s) {
    if (s.value("connected", false) != true) return false;
    const Json sites = s.value("sites", Json::array());
    if (!sites.is_array() || sites.empty()) return true;
    return std::any_of(sites.begin(), sites.end(), [](const Json& site) {
        return site.is_object() && site.value("state", "") == "connected";
    });
}

std::string words(std::string state) {
    std::replace(state.begin(), state.end(), '_', ' ');
    return state;
}

void print_status(std::ostream& out, const Json& s) {
    out << "State:       " << text(s.value("state", Json()));
    if (s.contains("reason") && s["reason"].is_string()) out << " (" << text(s["reason"]) << ")";
    out << "\n";
    out << "Enrolled:    " << (s.value("enrolled", false) ? "yes" : "no") << "\n";
    out << "Connected:   " << (reaches_network(s) ? "yes" : "no");
    if (s.value("paused", false)) out << " (paused until " << text(s["paused_until_text"]) << ")";
    out << "\n";
    out << "Device:      " << text(s.value("device_id", Json())) << "\n";
    const Json sign_in = s.value("sign_in", Json::object());
    out << "Signed in:   " << text(sign_in.value("state", Json()));
    if (sign_in.contains("principal") && sign_in["principal"].is_string())
        out << " as " << text(sign_in["principal"]);
    out << "\n";
    const Json managed = s.value("managed_setup", Json::object());
    if (managed.value("state", "NONE") != "NONE")
        out << "Managed set-up: " << text(managed["state"]) << " " << text(managed["reason"])
            << "\n";
    const Json sites = s.value("sites", Json::array());
    if (sites.is_array() && !sites.empty()) {
        out << "Sites:      ";
        for (const auto& site : sites) {
            if (!site.is_object()) continue;
            out << " " << site_label(site) << " (" << words(text(site.value("state", Json())))
                << ")";
        }
        out << "\n";
    }
    out << "Tunnel mode: " << text(s.value("tunnel_mode", Json())) << "\n";
    out << "Kill switch: " << text(s.value("kill_switch", Json::object()).value("state", Json()))
        << "\n";
    out << "Dry run:     " << (s.value("dry_run", false) ? "yes" : "no") << "\n";
    out << "Version:     " << text(s.value("version", Json())) << "\n";
}

std::string yes_no(const Json& value, const char* unknown = "unknown") {
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    return unknown;
}

void print_network(std::ostream& out, const Json& n) {
    out << "Network:            " << text(n.value("network_name", Json())) << "\n";
    out << "Trusted:            " << yes_no(n.value("on_trusted_network", Json())) << " ("
        << text(n.value("trust", Json())) << ")\n";
    out << "Why:                " << text(n.value("reason", Json())) << "\n";
    const Json evidence = n.value("evidence", Json::array());
    if (evidence.is_array() && !evidence.empty()) {
        out << "Evidence:          ";
        for (const auto& item : evidence) out << " " << text(item) << ";";
        out << "\n";
    }
    out << "Captive portal:     " << yes_no(n.value("captive_portal", Json()), "not checked");
    if (n.value("captive_reason", Json()).is_string())
        out << " (" << text(n["captive_reason"]) << ")";
    out << "\n";
    if (n.value("captive_portal_url", Json()).is_string())
        out << "Sign-in page:       " << text(n["captive_portal_url"]) << "\n";
    out << "Connected:          " << yes_no(n.value("connected", Json())) << "\n";
    out << "Tunnel mode:        " << text(n.value("tunnel_mode", Json())) << "\n";
    out << "DNS through tunnel: " << yes_no(n.value("dns_through_tunnel", Json())) << "\n";
    out << "Fingerprint:        " << text(n.value("network_fingerprint", Json())) << "\n";
}

void print_access(std::ostream& out, const Json& a) {
    out << "Connected: " << yes_no(a.value("connected", Json())) << "\n";
    if (a.value("active_site_name", Json()).is_string())
        out << "Site:      " << text(a["active_site_name"])
            << (a.value("on_fallback_site", false) ? " (fallback)" : "") << "\n";
    const Json apps = a.value("apps", Json::array());
    if (!apps.is_array() || apps.empty()) {
        out << "No apps are granted to you right now.\n";
        return;
    }
    for (const auto& app : apps) {
        out << "- " << text(app.value("name", Json())) << "  " << text(app.value("host", Json()));
        if (!app.value("port", Json()).is_null()) out << ":" << text(app["port"]);
        const Json site = app.value("site_name", Json()).is_null() ? app.value("site_id", Json())
                                                                   : app["site_name"];
        out << "  via " << text(site) << "  "
            << (app.value("routed", false) ? "routed" : "not routed");
        if (app.value("reason", Json()).is_string()) out << ": " << text(app["reason"]);
        out << "\n";
    }
}

// The Activity view: connections with a peer, each with the program behind
// it; sockets that only listen are counted, not listed.
void print_activity(std::ostream& out, const Json& a) {
    if (a.value("reporting_notice", Json()).is_string())
        out << "Reporting: " << text(a["reporting_notice"]) << "\n";
    if (!a.value("available", false)) {
        out << text(a.value("reason", Json())) << "\n";
        return;
    }
    const Json events = a.value("events", Json::array());
    std::size_t shown = 0;
    for (const auto& event : events.is_array() ? events : Json::array()) {
        const Json port = event.value("remote_port", Json());
        if (!port.is_number() || port.get<long long>() == 0) continue;
        ++shown;
        out << "- " << text(event.value("protocol", Json())) << "  "
            << text(event.value("destination", Json())) << "  ";
        if (event.value("attributed", false))
            out << text(event.value("app_name", Json())) << " (pid "
                << text(event.value("pid", Json())) << ")";
        else
            out << "(no program found)";
        out << "\n";
    }
    if (shown == 0) out << "No connections were seen.\n";
    const Json summary = a.value("summary", Json::object());
    if (summary.is_object())
        out << text(summary.value("connections", Json(0))) << " connection(s), "
            << text(summary.value("unattributed", Json(0))) << " without a program; "
            << text(summary.value("listening", Json(0))) << " listening port(s)\n";
    const Json coverage = a.value("coverage", Json::object());
    if (coverage.is_object() && coverage.value("complete", true) == false)
        out << "Some programs could not be looked at; their connections show without a "
               "program.\n";
}

// The stages in their order; what could not be checked is listed apart from
// what failed, never as a pass.
void print_self_check(std::ostream& out, const Json& results) {
    std::vector<std::string> unchecked;
    for (auto stage : constants::DIAGNOSTIC_STAGES) {
        const std::string key(stage);
        const Json entry = results.is_object() && results.contains(key) && results[key].is_object()
                               ? results[key]
                               : Json::object();
        const std::string status = text(entry.value("status", Json()));
        const std::string line = std::string(stage) + ": " + text(entry.value("detail", Json()));
        if (status == "unchecked")
            unchecked.push_back(line);
        else
            out << (status == "ok" ? "ok    " : "FAIL  ") << line << "\n";
    }
    if (!unchecked.empty()) {
        out << "Not checked:\n";
        for (const auto& line : unchecked) out << "      " << line << "\n";
    }
}

// What the host lacks for a tunnel, whatever the stages say.
void print_host_readiness(std::ostream& out, const Json& host) {
    if (!host.is_array() || host.empty()) return;
    out << "This device:\n";
    for (const auto& item : host) {
        if (!item.is_object()) continue;
        const std::string status = text(item.value("status", Json()));
        out << (status == "ok"     ? "ok    "
                : status == "fail" ? "FAIL  "
                                   : "?     ")
            << text(item.value("name", Json())) << ": " << text(item.value("detail", Json()))
            << "\n";
    }
}

void print_identity(std::ostream& out, const Json& i) {
    out << "Enrolled:     " << yes_no(i.value("enrolled", Json())) << "\n";
    out << "Device:       " << text(i.value("device_id", Json())) << "\n";
    out << "Account:      " << text(i.value("user_principal", Json()));
    if (i.value("user_principal", Json()).is_string())
        out << (i.value("principal_verified", false) == true ? " (verified)" : " (not verified)");
    out << "\n";
    out << "Organisation: " << text(i.value("org_name", Json())) << "\n";
    out << "Site:         " << text(i.value("site_name", Json())) << "\n";
    out << "Broker:       " << text(i.value("broker_url", Json())) << "\n";
    out << "Secure store: " << yes_no(i.value("secure_store", Json())) << "\n";
    out << "Platform:     " << text(i.value("platform", Json())) << "\n";
    out << "Version:      " << text(i.value("agent_version", Json())) << "\n";
}

// `key=value` with the value read as JSON when it parses (true, 3) and as
// text otherwise.
std::optional<std::pair<std::string, Json>> parse_assignment(const std::string& arg) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    const std::string key = arg.substr(0, eq), raw = arg.substr(eq + 1);
    Json value;
    try {
        value = Json::parse(raw);
        if (value.is_object() || value.is_array()) value = raw;
    } catch (const std::exception&) {
        value = raw;
    }
    return std::make_pair(key, value);
}

}  // namespace

int run(const std::vector<std::string>& args, Io io, Call call) {
    if (!call) {
        call = [](const std::string& method, const Json& payload) {
            return ipc::IpcClient().request(method, payload);
        };
    }
    CLI::App app{"Quillmarsh agent: talks to the Quillmarsh service on this device.",
                 "quillmarsh-agent"};
    app.footer(EXIT_CODES_HELP);
    app.require_subcommand(1);

    bool json = false;
    auto* status = app.add_subcommand("status", "Show what the agent is doing");
    status->add_flag("--json", json, "Print the whole status map as JSON");

    std::string code, principal, key_file;
    auto* enroll = app.add_subcommand(
        "enroll",
        "Enrol this device. The provisioning key is read from standard input or --key-file, "
        "never from the command line, where other users could see it.");
    auto* code_opt = enroll->add_option("--code", code, "Enrolment code from your IT team");
    auto* principal_opt = enroll->add_option("--principal", principal, "Your work account name");
    code_opt->excludes(principal_opt);
    enroll->add_option("--key-file", key_file, "File holding the provisioning key")
        ->check(CLI::ExistingFile);

    bool no_wait = false;
    auto* sign_in = app.add_subcommand("sign-in", "Sign in with your work account");
    sign_in->add_flag("--no-wait", no_wait, "Print the code and return without waiting");
    bool cancel = false;
    auto* sign_out = app.add_subcommand("sign-out", "Sign out (the device stays enrolled)");
    sign_out->add_flag("--cancel", cancel, "Only cancel a sign-in that is waiting");

    auto* connect = app.add_subcommand("connect", "Connect to your workplace");
    std::optional<int> pause;
    auto* disconnect = app.add_subcommand("disconnect", "Disconnect");
    disconnect->add_option("--pause", pause, "Stay disconnected for this many seconds");

    std::vector<std::string> assignments;
    auto* settings = app.add_subcommand("settings", "Show or change your settings");
    settings->add_option("assignments", assignments,
                         "key=value pairs: start_on_login, notification_level, "
                         "complexity_level, update_channel");

    std::string subsystem;
    int lines = 200;
    auto* logs = app.add_subcommand("logs", "Show the last lines of one service log");
    logs->add_option("subsystem", subsystem, "broker, tunnel, posture, policy, flows, ipc, misc")
        ->required();
    logs->add_option("--lines", lines, "How many lines")->check(CLI::Range(1, 2000));

    bool protection_json = false;
    auto* protection = app.add_subcommand(
        "protection", "Show the kill switch and your workplace's firewall rules");
    protection->add_flag("--json", protection_json, "Print both answers as JSON");
    auto* network = app.add_subcommand("network", "Show the network and whether it is trusted");
    network->add_flag("--json", json, "Print the whole answer as JSON");
    auto* access =
        app.add_subcommand("access", "Show the apps you may reach and through which site");
    access->add_flag("--json", json, "Print the whole answer as JSON");
    std::string target, access_reason;
    auto* request_access = app.add_subcommand(
        "request-access", "Ask your IT team for access to an app or address (grants nothing here)");
    request_access->add_option("target", target, "What you want to reach")->required();
    request_access->add_option("--reason", access_reason, "Why you need it")->required();

    auto* activity = app.add_subcommand(
        "activity", "Show this device's connections and the program behind each");
    activity->add_flag("--json", json, "Print the whole answer as JSON");

    bool diagnostics_json = false;
    auto* diagnostics = app.add_subcommand("diagnostics", "Run the self-check");
    diagnostics->add_flag("--json", diagnostics_json, "Print the whole answer as JSON");

    bool upload = false, with_diagnostics = false;
    auto* bundle = app.add_subcommand(
        "support-bundle",
        "Have the service write a support bundle (logs and settings, never a credential) and "
        "print its reference");
    bundle->add_flag("--upload", upload, "Send it to your organisation's support as well");
    bundle->add_flag("--diagnostics", with_diagnostics, "Include a self-check run");
    // Self-update: a plain `update` checks, as --check does.
    std::string update_version;
    bool update_force = false, update_check_flag = false;
    auto* update = app.add_subcommand("update", "Check for an update, or install one");
    auto* update_check =
        update->add_flag("--check", update_check_flag, "Ask whether a newer version is offered");
    auto* update_apply =
        update->add_option("--apply", update_version, "Install this version")->type_name("VERSION");
    update_check->excludes(update_apply);
    update->add_flag("--force", update_force, "Install even while connected")->needs(update_apply);
    auto* version = app.add_subcommand("version", "Print the agent's version");
    PostureOptions posture_options;
    auto* posture = add_posture_command(app, posture_options);

    // Switches a headless machine needs. Each goes to the service, which
    // refuses with the organisation's reason where its policy decides.
    std::string kill_switch_to, full_tunnel_to, debug_to;
    auto* kill_switch =
        app.add_subcommand("kill-switch",
                           "Turn the kill switch on or off: while on, nothing bound for your "
                           "workplace leaves this device outside the tunnel");
    kill_switch->add_option("state", kill_switch_to, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    auto* full_tunnel = app.add_subcommand(
        "full-tunnel", "Send all traffic through your workplace (on) or only its apps (off)");
    full_tunnel->add_option("state", full_tunnel_to, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    std::optional<int> debug_minutes;
    auto* debug_logging =
        app.add_subcommand("debug-logging", "Turn detailed service logging on or off");
    debug_logging->add_option("state", debug_to, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    debug_logging
        ->add_option("--minutes", debug_minutes,
                     "Turn it off again by itself after this many minutes (at most 1440)")
        ->check(CLI::Range(1, 1440));
    auto* identity = app.add_subcommand(
        "identity", "Show this device's enrolment, account, organisation and broker");
    identity->add_flag("--json", json, "Print the whole answer as JSON");

    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        io.out << app.help();
        return EXIT_OK;
    } catch (const CLI::CallForAllHelp&) {
        io.out << app.help("", CLI::AppFormatMode::All);
        return EXIT_OK;
    } catch (const CLI::ParseError& e) {
        io.err << e.what() << "\n"
               << "Run quillmarsh-agent --help for usage.\n";
        return EXIT_USAGE;
    }

    Session session(io, call);
    if (status->parsed()) {
        if (auto s = session.ask("get_status")) {
            if (json)
                io.out << s->dump(2) << "\n";
            else
                print_status(io.out, *s);
        }
    } else if (enroll->parsed()) {
        if (code.empty() == principal.empty()) {
            io.err << "Give exactly one of --code and --principal.\n";
            return EXIT_USAGE;
        }
        std::string key;
        if (!key_file.empty()) {
            std::ifstream file(key_file);
            std::getline(file, key);
        } else {
            std::getline(io.in, key);
        }
        key = trim(key);
        if (key.empty()) {
            io.err << "No provisioning key was given on standard input or in --key-file.\n";
            return EXIT_USAGE;
        }
        Json payload = {{"provisioning_key", key}};
        if (!code.empty()) payload["enrollment_code"] = code;
        if (!principal.empty()) payload["user_principal"] = principal;
        if (auto r = session.ask("enroll", payload)) {
            io.out << "Enrolled as device " << text(r->value("device_uuid", Json()));
            if (r->contains("user_principal") && (*r)["user_principal"].is_string())
                io.out << " for " << text((*r)["user_principal"]);
            io.out << ".\n";
        }
    } else if (sign_in->parsed()) {
        if (auto r = session.ask("sign_in_start")) {
            const Json page = r->value("verification_uri_complete", Json()).is_string()
                                  ? (*r)["verification_uri_complete"]
                                  : r->value("verification_uri", Json());
            io.out << "To sign in, open " << text(page) << " and enter the code "
                   << text(r->value("user_code", Json())) << "\n"
                   << std::flush;
            if (!no_wait) {
                Json state = *r;
                while (state.value("state", "") == "waiting") {
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    auto next = session.ask("sign_in_status");
                    if (!next) return session.code();
                    state = *next;
                }
                const std::string outcome = state.value("state", "");
                if (outcome == "signed_in") {
                    io.out << "Signed in as " << text(state.value("principal", Json())) << ".\n";
                } else {
                    io.err << "Sign-in " << outcome << ": " << text(state.value("reason", Json()))
                           << "\n";
                    session.fail(EXIT_REFUSED);
                }
            }
        }
    } else if (sign_out->parsed()) {
        if (session.ask("sign_out", Json{{"cancel_only", cancel}}))
            io.out << (cancel ? "Sign-in cancelled.\n" : "Signed out.\n");
    } else if (connect->parsed()) {
        if (auto s = session.ask("connect")) {
            print_status(io.out, *s);
            // The call can succeed while the device stays off the network
            // (checks failed, access paused, every site failed or silent) or
            // reaches only some sites: a script must see both.
            std::vector<std::string> reached, missed;
            for (const auto& site : s->value("sites", Json::array())) {
                if (!site.is_object()) continue;
                const std::string state = site.value("state", "");
                if (state == "connected") {
                    reached.push_back(site_label(site));
                } else if (state != "idle" && state != "no_apps") {
                    std::string line = site_label(site) + " (" + words(state);
                    if (site.value("reason", Json()).is_string())
                        line += ": " + text(site["reason"]);
                    missed.push_back(line + ")");
                }
            }
            if (!reaches_network(*s) || !missed.empty()) {
                if (!reaches_network(*s)) {
                    io.err << "Not connected";
                    if (s->value("reason", Json()).is_string())
                        io.err << ": " << text((*s)["reason"]);
                    io.err << "\n";
                } else {
                    io.err << "Partly connected: reached";
                    for (const auto& name : reached) io.err << " " << name;
                    io.err << "\n";
                }
                for (const auto& line : missed) io.err << "Not reached: " << line << "\n";
                session.fail(EXIT_REFUSED);
            }
        }
    } else if (disconnect->parsed()) {
        Json payload = Json::object();
        if (pause) payload["pause_seconds"] = *pause;
        if (auto s = session.ask("disconnect", payload)) print_status(io.out, *s);
    } else if (settings->parsed()) {
        // The service drops every key but the four user settings; say which
        // ones were not applied rather than let a dropped key look saved.
        static const std::vector<std::string> user_settings = {
            "start_on_login", "notification_level", "complexity_level", "update_channel"};
        Json payload = Json::object();
        Json ignored = Json::array();
        for (const auto& a : assignments) {
            auto kv = parse_assignment(a);
            if (!kv) {
                io.err << "Settings are given as key=value, not '" << a << "'.\n";
                return EXIT_USAGE;
            }
            if (std::find(user_settings.begin(), user_settings.end(), kv->first) ==
                user_settings.end())
                ignored.push_back(kv->first);
            else
                payload[kv->first] = kv->second;
        }
        auto r = assignments.empty() || payload.empty() ? session.ask("get_settings")
                                                        : session.ask("set_settings", payload);
        if (r) {
            for (const auto& key : user_settings)
                io.out << key << " = " << text(r->value(key, Json())) << "\n";
            for (const auto& key : r->value("ignored", Json::array())) ignored.push_back(key);
            if (!ignored.empty()) {
                io.err << "Not changed (not yours to set, or not allowed by your organisation):";
                for (const auto& k : ignored) io.err << " " << text(k);
                io.err << "\n";
                session.fail(EXIT_REFUSED);
            }
        }
    } else if (logs->parsed()) {
        if (auto r =
                session.ask("get_log_tail", Json{{"subsystem", subsystem}, {"lines", lines}})) {
            for (const auto& line : r->value("lines", Json::array())) io.out << text(line) << "\n";
        }
    } else if (protection->parsed()) {
        // Both are asked for even when one fails, so that one broken half
        // does not hide the other; the exit code still reports the failure.
        const auto kill_switch = session.ask("get_kill_switch");
        const auto host_policy = session.ask("get_host_policy");
        const Json ks = kill_switch ? *kill_switch : Json(nullptr);
        const Json hp = host_policy ? *host_policy : Json(nullptr);
        if (protection_json)
            io.out << Json{{"kill_switch", ks}, {"host_policy", hp}}.dump(2) << "\n";
        else
            print_protection(io.out, ks, hp);
    } else if (network->parsed()) {
        if (auto r = session.ask("get_network_context")) {
            if (json)
                io.out << r->dump(2) << "\n";
            else
                print_network(io.out, *r);
        }
    } else if (access->parsed()) {
        if (auto r = session.ask("get_access")) {
            if (json)
                io.out << r->dump(2) << "\n";
            else
                print_access(io.out, *r);
        }
    } else if (activity->parsed()) {
        if (auto r = session.ask("get_flows")) {
            if (json)
                io.out << r->dump(2) << "\n";
            else
                print_activity(io.out, *r);
        }
    } else if (request_access->parsed()) {
        if (auto r = session.ask("request_access",
                                 Json{{"target", target}, {"reason", access_reason}})) {
            io.out << "Your request for " << target << " was sent";
            if (r->value("reference", Json()).is_string())
                io.out << " (reference " << text((*r)["reference"]) << ")";
            io.out << ". Your IT team decides whether to grant it.\n";
        }
    } else if (diagnostics->parsed()) {
        if (auto r = session.ask("run_diagnostics")) {
            if (diagnostics_json)
                io.out << r->dump(2) << "\n";
            else {
                print_self_check(io.out, r->value("results", Json::object()));
                print_host_readiness(io.out, r->value("host", Json()));
            }
        }
    } else if (bundle->parsed()) {
        const Json payload = {{"include_diagnostics", with_diagnostics}};
        if (auto r =
                session.ask(upload ? "upload_support_bundle" : "build_support_bundle", payload)) {
            io.out << "Reference: " << text(r->value("reference", Json())) << "\n"
                   << "Saved at:  " << text(r->value("path", Json())) << "\n";
            if (upload)
                io.out << "Uploaded:  " << (r->value("uploaded", false) ? "yes" : "no") << "\n";
        }
    } else if (update->parsed()) {
        if (!update_version.empty()) {
            Json payload = {{"version", update_version}};
            if (update_force) payload["force"] = true;
            if (auto r = session.ask("apply_update", payload)) {
                io.out << "Update " << update_version << ": " << text(r->value("state", Json()))
                       << "\n";
                if (r->value("reason", Json()).is_string()) io.out << text((*r)["reason"]) << "\n";
            }
        } else if (auto r = session.ask("check_for_update")) {
            if (r->value("available", false))
                io.out << "Version " << text((*r)["version"]) << " is available (you have "
                       << text(r->value("current_version", Json())) << ").\n";
            else if (r->value("service_available", true))
                io.out << "No newer version is offered.\n";
            if (r->value("reason", Json()).is_string()) io.out << text((*r)["reason"]) << "\n";
            if (r->value("pending_reason", Json()).is_string())
                io.out << text((*r)["pending_reason"]) << "\n";
        }
    } else if (posture->parsed()) {
        const int code =
            run_posture_command(posture_options, io.out, io.err,
                                [&session](const std::string& method, const Json& payload) {
                                    return session.ask(method, payload);
                                });
        if (code != EXIT_OK) session.fail(code);
    } else if (kill_switch->parsed() || full_tunnel->parsed()) {
        const bool ks = kill_switch->parsed();
        const bool on = (ks ? kill_switch_to : full_tunnel_to) == "on";
        if (auto r =
                session.ask(ks ? "set_kill_switch" : "set_full_tunnel", Json{{"enabled", on}})) {
            const char* label = ks ? "Kill switch" : "Full tunnel";
            const Json now = r->value(ks ? "kill_switch" : "full_tunnel", Json());
            if (r->value("refused", false) == true) {
                io.err << label << " not changed: " << text(r->value("reason", Json())) << "\n";
                io.out << label << ": " << yes_no(now, "unknown")
                       << " (set by your organisation)\n";
                session.fail(EXIT_REFUSED);
            } else {
                io.out << label << ": " << (on ? "on" : "off");
                if (ks && r->value("state", Json()).is_string())
                    io.out << " (" << text((*r)["state"]) << ")";
                io.out << "\n";
                if (r->value("reason", Json()).is_string()) io.out << text((*r)["reason"]) << "\n";
            }
        }
    } else if (debug_logging->parsed()) {
        const bool on = debug_to == "on";
        if (!on && debug_minutes) {
            io.err << "--minutes applies only to turning debug logging on.\n";
            return EXIT_USAGE;
        }
        Json payload = {{"enabled", on}};
        if (debug_minutes) payload["minutes"] = *debug_minutes;
        if (auto r = session.ask("set_debug_logging", payload)) {
            io.out << "Debug logging: " << (r->value("debug", false) == true ? "on" : "off");
            const Json until = r->value("until", Json());
            if (until.is_number()) {
                const std::time_t at = static_cast<std::time_t>(until.get<double>());
                char clock[16] = "";
                // One thread: the shared result of localtime is safe here.
                if (const std::tm* local = std::localtime(&at))
                    std::strftime(clock, sizeof clock, "%H:%M", local);
                io.out << " until " << clock;
            }
            io.out << "\n";
        }
    } else if (identity->parsed()) {
        if (auto r = session.ask("get_identity")) {
            if (json)
                io.out << r->dump(2) << "\n";
            else
                print_identity(io.out, *r);
        }
    } else if (version->parsed()) {
        io.out << "quillmarsh-agent " << constants::AGENT_VERSION << "\n";
    }
    return session.code();
}

}  // namespace quillmarsh::cli
