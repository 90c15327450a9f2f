/*
 * Reads the device's connection table, joins its rows to processes, and serves the result two
 * ways: as a local activity answer, and as batches sent to the broker while an operator's window
 * is open. A broker document opens, updates or closes that window. A report pass copies the window
 * state, collects, feeds the ledger, and sends once the interval has passed. The window state has
 * one mutex, which is free during collection and the broker call, so a pass writes back only if
 * its window and ledger are still held.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "flow_collector.h"

#include "broker/client.h"
#include "broker/protocol.h"
#include "config_store.h"
#include "flows/attribution.h"
#include "flows/reporting.h"
#include "flows/socket_table.h"
#include "platform/backends/flows.h"
#include "platform/platform_dispatch.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
namespace {

constexpr const char* UNREADABLE_REASON =
    "Quillmarsh couldn't read this device's recent connections.";
constexpr const char* NO_BACKEND_REASON =
    "Quillmarsh can't read this device's connections on this system.";
// An Activity answer must fit one IPC frame on a busy device; the summary
// still counts everything.
constexpr std::size_t MAX_ACTIVITY_FLOWS = 2000;

log_router::Logger controller_flows_logger() {
    return log_router::get_logger("misc", "service");
}

double number_or(const Json& map, const char* key, double fallback) {
    const Json value = json_member(map, key);
    return value.is_number() ? value.get<double>() : fallback;
}

std::string text_or(const Json& map, const char* key, const std::string& fallback) {
    const Json value = json_member(map, key);
    return value.is_string() && !value.get<std::string>().empty() ? value.get<std::string>()
                                                                  : fallback;
}

// The end itself counts as lapsed: an expires_at of 1000 is over at 1000.0. A null window never
// lapses, and one without a numeric end reads as 0 and is over at once.
bool lapsed(const Json& window, double at) {
    return !window.is_null() && number_or(window, "expires_at", 0.0) <= at;
}

Json action(const char* name) {
    return Json{{"action", name}};
}

// A connection with a peer first: those are what the Activity tab is for.
Json activity_flows(const Json& flows) {
    // Pass 0 takes flows with a peer, pass 1 the rest, each in their given order. With 1,500 flows
    // that have a peer and 900 that do not, all 1,500 are kept and the first 500 of the others.
    Json out = Json::array();
    for (int pass = 0; pass < 2 && out.size() < MAX_ACTIVITY_FLOWS; ++pass)
        for (const auto& flow : flows) {
            if (out.size() >= MAX_ACTIVITY_FLOWS) break;
            if (flows::socket_table::has_peer(flow) == (pass == 0)) out.push_back(flow);
        }
    return out;
}

}  // namespace

FlowCollector::FlowCollector(Sources sources, const ConfigStore& config)
    : sources_(std::move(sources)), config_(config) {
    if (!sources_.backend) sources_.backend = platform_dispatch::flows_backend;
}

Json flow_events(const Json& flows) {
    Json events = Json::array();
    if (!flows.is_array()) return events;
    for (const auto& flow : flows) {
        const Json process = json_member(flow, "process");
        const Json address = json_member(flow, "remote_ip");
        const Json port = json_member(flow, "remote_port");
        Json event = Json::object();
        event["app_name"] = json_member(process, "name");
        event["path"] = json_member(process, "path");
        event["signer"] = json_member(process, "signer");
        event["provenance"] = json_member(process, "provenance");
        event["pid"] = json_member(process, "pid");
        // Both parts are needed for a host:port text; otherwise the destination is the bare
        // address, which may be null. A port of 443 reads the same whether it came as a number or
        // as text.
        if (!address.is_null() && !port.is_null()) {
            const std::string host =
                address.is_string() ? address.get<std::string>() : address.dump();
            const std::string port_text = port.is_string() ? port.get<std::string>() : port.dump();
            event["destination"] = fmt::format("{}:{}", host, port_text);
        } else {
            event["destination"] = address;
        }
        event["remote_host"] = address;
        event["remote_port"] = port;
        event["protocol"] = json_member(flow, "protocol");
        event["attributed"] = json_member(flow, "attributed").is_boolean()
                                  ? json_member(flow, "attributed").get<bool>()
                                  : false;
        // The agent observes connections; it does not judge them.
        event["allowed"] = nullptr;
        event["event_id"] = nullptr;
        event["when"] = nullptr;
        events.push_back(std::move(event));
    }
    return events;
}

// --- the window --------------------------------------------------------------

void FlowCollector::apply(const Json& document) {
    // Anything but an object, null included, reads as a closed window, and so does an enabled that
    // is not a boolean true.
    const Json doc = document.is_object() ? document : Json{{"enabled", false}};
    const Json enabled = json_member(doc, "enabled");
    if (!enabled.is_boolean() || !enabled.get<bool>()) {
        end_window("the operator closed it");
        return;
    }
    Json held = doc;
    // Stays 0 when the end is missing or unreadable. Such a window is held but already lapsed, so
    // the next expire() ends it.
    double expires = 0.0;
    const Json at = json_member(doc, "expires_at");
    if (at.is_string()) {
        if (auto parsed = broker::parse_utc_time(at.get<std::string>()))
            expires = std::chrono::duration<double>(parsed->time_since_epoch()).count();
    } else if (at.is_number()) {
        expires = at.get<double>();
    }
    held["expires_at"] = expires;
    const std::string window_id = text_or(doc, "window_id", "");

    std::lock_guard<std::mutex> lock(mutex_);
    // A document repeating the held id keeps the ledger, report time and limit, while its new end,
    // interval and cap still take effect through the assignment below.
    if (state_.window.is_null() || text_or(state_.window, "window_id", "") != window_id) {
        // A new window id starts afresh: nothing carries over between windows.
        state_.ledger = flows::reporting::new_ledger();
        // Zero lets the first report go out without waiting for an interval, and a zero
        // offer_limit means no reduced batch size.
        state_.reported_at = 0.0;
        state_.offer_limit = 0;
        controller_flows_logger()->info(
            "east-west flow reporting opened by {} until {:.0f} (window {})",
            text_or(doc, "requested_by", "an administrator"), expires, window_id);
    }
    state_.window = std::move(held);
}

// Works with no window held too, and then logs nothing. The fresh ledger also cuts off a report in
// flight: its copy points at the old one, so still_held_locked() stops it writing back.
void FlowCollector::end_window(const std::string& cause) {
    Json ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended = std::move(state_.window);
        state_.window = nullptr;
        state_.ledger = flows::reporting::new_ledger();
        state_.reported_at = 0.0;
        state_.offer_limit = 0;
    }
    if (!ended.is_null())
        controller_flows_logger()->info("east-west flow reporting ended ({}): window {}", cause,
                                        text_or(ended, "window_id", ""));
}

// Frees the mutex on return, which expire() relies on: end_window() locks it again.
bool FlowCollector::window_lapsed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lapsed(state_.window, now());
}

Json FlowCollector::expire() {
    if (!window_lapsed()) return Json{{"expired", false}};
    end_window("its window ran out");
    return Json{{"expired", true}};
}

// Stops giving the notice at the window's end, even before expire() has cleared it. A missing,
// non-text or blank notice gives none.
std::optional<std::string> FlowCollector::reporting_notice() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.window.is_null() || lapsed(state_.window, now())) return std::nullopt;
    const Json notice = json_member(state_.window, "user_notice");
    if (!notice.is_string()) return std::nullopt;
    const std::string& text = notice.get_ref<const std::string&>();
    const bool blank =
        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (blank) return std::nullopt;
    return text;
}

// --- collection ---------------------------------------------------------------

Json FlowCollector::collect() {
    // A null result means no backend for this system; a backend that throws or returns no object
    // gives an answer with available false and no rows instead.
    auto backend = sources_.backend();
    if (!backend) return nullptr;
    Json snapshot;
    try {
        snapshot = backend->snapshot();
    } catch (const std::exception& error) {
        // A backend must not raise; one that does reads as an unreadable table.
        controller_flows_logger()->warn("the flows backend failed: {}", error.what());
        snapshot = Json{{"available", false}};
    }
    if (!snapshot.is_object()) snapshot = Json{{"available", false}};
    const Json rows = json_member(snapshot, "rows").is_array() ? snapshot["rows"] : Json::array();
    Json joined = flows::attribution::attribute(rows, json_member(snapshot, "inode_to_pid"),
                                                json_member(snapshot, "processes"));
    long long unattributed = 0;
    for (const auto& flow : joined)
        if (!flow.value("attributed", false)) ++unattributed;
    Json out = Json::object();
    out["flows"] = std::move(joined);
    out["unattributed"] = unattributed;
    out["listening"] = flows::socket_table::listening_ports(rows);
    out["privileged"] = json_member(snapshot, "privileged");
    out["coverage"] =
        json_member(snapshot, "coverage").is_object() ? snapshot["coverage"] : Json::object();
    const Json available = json_member(snapshot, "available");
    out["available"] = available.is_boolean() ? available.get<bool>() : true;
    return out;
}

Json FlowCollector::activity() {
    const Json collected = collect();
    Json out = Json::object();
    if (collected.is_null()) {
        out["flows"] = Json::array();
        out["events"] = Json::array();
        out["summary"] = Json::array();
        out["unattributed"] = 0;
        out["available"] = false;
        out["adjudicated"] = false;
        out["reporting"] = false;
        out["reason"] = NO_BACKEND_REASON;
        return out;
    }
    const auto notice = reporting_notice();
    const bool available = collected["available"].get<bool>();
    // Only the listed flows and their events are cut to the maximum; the summary is made from the
    // full set.
    Json shown = activity_flows(collected["flows"]);
    out["summary"] = flows::attribution::summarize(collected["flows"], collected["listening"]);
    out["events"] = flow_events(shown);
    out["flows"] = std::move(shown);
    out["omitted"] = collected["flows"].size() - out["flows"].size();
    out["unattributed"] = collected["unattributed"];
    out["available"] = available;
    out["reason"] = available ? Json(nullptr) : Json(UNREADABLE_REASON);
    out["privileged"] = collected["privileged"];
    out["coverage"] = collected["coverage"];
    out["reporting"] = notice.has_value();
    out["reporting_notice"] = notice ? Json(*notice) : Json(nullptr);
    out["adjudicated"] = false;
    // The payload's keys in their documented order, `omitted` last.
    Json ordered = Json::object();
    for (const char* key :
         {"flows", "events", "summary", "unattributed", "available", "reason", "privileged",
          "coverage", "reporting", "reporting_notice", "adjudicated", "omitted"})
        ordered[key] = out[key];
    return ordered;
}

// --- reporting ----------------------------------------------------------------

Json FlowCollector::report() {
    // One pass at a time, so two callers cannot offer the same ledger records twice. This lock is
    // taken before mutex_, and that order must stay.
    std::lock_guard<std::mutex> one_at_a_time(report_mutex_);
    State held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copies the pointer to the ledger, not its contents: observing and settling below act on
        // the ledger the window holds, with mutex_ free during the slow work.
        held = state_;
    }
    const auto device = config_.device_uuid();
    if (held.window.is_null() || !device) return nullptr;
    if (lapsed(held.window, now())) {
        end_window("its window ran out");
        return nullptr;
    }
    const Json collected = collect();
    if (collected.is_null()) return nullptr;

    held.ledger->set_routes(sources_.protected_routes());
    const auto observed = held.ledger->observe(collected["flows"], collected["listening"], now());
    if (observed.dropped > 0)
        controller_flows_logger()->warn(
            "the flow ledger is full: dropped {} of the oldest conversation(s) not yet reported",
            observed.dropped);

    // Each pass that gets here has observed, but not each one sends: with an interval of 300 and a
    // last report at 1000, a pass at 1299 stops here and one at 1300 goes on. A missing interval
    // is 0 and holds nothing back.
    const double interval = number_or(held.window, "report_interval_seconds", 0.0);
    if (now() - held.reported_at < interval) {
        Json out = action("observed");
        out["out_of_scope"] = observed.out_of_scope;
        return out;
    }
    return send(held, *device, observed.out_of_scope);
}

// Call with mutex_ held. The id alone is not enough: a window closed and opened again under the
// same id has a new ledger, which the pointer comparison catches.
bool FlowCollector::still_held_locked(const State& held) const {
    // Records of this window only: a window replaced meanwhile keeps its own
    // fresh ledger and time.
    return text_or(state_.window, "window_id", "") == text_or(held.window, "window_id", "") &&
           state_.ledger == held.ledger;
}

// Restarts the interval without an accepted report, for an empty or a refused batch. With no
// next_limit the present limit stays.
void FlowCollector::mark_reported(const State& held, std::optional<std::size_t> next_limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!still_held_locked(held)) return;
    state_.reported_at = now();
    if (next_limit) state_.offer_limit = *next_limit;
}

Json FlowCollector::send(const State& held, const std::string& device, long long out_of_scope) {
    const Json& window = held.window;
    const auto cap =
        static_cast<std::size_t>(std::max(0.0, number_or(window, "max_records_per_report", 0.0)));
    // With a cap of 500, an offer_limit of 100 gives 100 and an offer_limit of 0 gives 500.
    const std::size_t limit = held.offer_limit > 0 ? std::min(held.offer_limit, cap) : cap;
    const Json records = held.ledger->records(limit);
    if (records.empty()) {
        mark_reported(held, std::nullopt);
        return action("nothing to report");
    }

    Json reply;
    try {
        const Json body = broker::build_flow_report(text_or(window, "window_id", ""), records);
        reply = sources_.broker()->submit_flows(device, text_or(window, "submit_path", ""), body);
    } catch (const DeviceRevoked&) {
        // Caught ahead of the broader handlers and passed on, so a revoked device reaches the
        // caller and does not end as a deferred report.
        throw;
    } catch (const BrokerError& error) {
        if (error.status() == 409) {
            end_window(fmt::format("the cloud no longer recognises it: {}",
                                   error.reason().empty() ? "refused" : error.reason()));
            return action("window closed by the cloud");
        }
        // The next limit is half the size of the refused batch, not half the old limit: 200
        // records lead to 100, then 50. The floor is 1 because 0 would lift the limit. The records
        // stay unsettled, and the interval starts again.
        if (error.status() == 400) {
            controller_flows_logger()->warn("the cloud refused a flow report of {} records: {}",
                                            records.size(),
                                            error.reason().empty() ? error.what() : error.reason());
            // The same batch would be refused again: the next one offers half.
            mark_reported(held, std::max<std::size_t>(1, records.size() / 2));
            Json out = action("refused");
            out["records"] = records.size();
            return out;
        }
        // reported_at is left alone, so the next pass can try again without waiting out a new
        // interval, and the records are not settled.
        controller_flows_logger()->info("could not send a flow report: {}", error.what());
        return action("deferred");
    } catch (const AgentError& error) {
        controller_flows_logger()->info("could not send a flow report: {}", error.what());
        return action("deferred");
    } catch (const broker::ProtocolError& error) {
        controller_flows_logger()->info("could not send a flow report: {}", error.what());
        return action("deferred");
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Doubling undoes the halving step by step: with a cap of 500, a limit of 100 becomes 200,
        // 400 and then 500. A limit of 0 stays 0.
        if (still_held_locked(held)) {
            state_.reported_at = now();
            // Accepted: the offer grows back towards the window's cap.
            if (state_.offer_limit > 0) state_.offer_limit = std::min(cap, state_.offer_limit * 2);
        }
    }
    // Settled only after acceptance, so a failed send leaves the records to be offered again. If
    // the window was replaced during the call, held.ledger is the old ledger and the new one is
    // not touched.
    held.ledger->settle(records, now());
    return accepted(reply, records.size(), out_of_scope);
}

// Turns the cloud's reply into the answer of the pass. out_of_scope is this device's own count,
// cloud_out_of_scope what the cloud discarded after the send; a missing or non-integer cloud count
// reads as 0.
Json FlowCollector::accepted(const Json& reply, std::size_t records, long long out_of_scope) {
    const Json cloud_out = json_member(reply, "out_of_scope");
    const long long cloud_out_of_scope =
        cloud_out.is_number_integer() ? cloud_out.get<long long>() : 0;
    if (cloud_out_of_scope != 0)
        controller_flows_logger()->warn(
            "the cloud discarded {} flow record(s) as outside the east-west scope; this agent's "
            "own filter let them leave the device",
            cloud_out_of_scope);
    const Json capped = json_member(reply, "capped");
    if (capped.is_boolean() && capped.get<bool>()) {
        const Json cap_value = json_member(reply, "cap");
        controller_flows_logger()->info(
            "this flow-collection window is at its conversation cap ({}); new conversations are "
            "not being recorded",
            cap_value.is_string() ? cap_value.get<std::string>() : cap_value.dump());
    }
    Json out = action("reported");
    out["records"] = records;
    out["accepted"] = json_member(reply, "accepted");
    out["out_of_scope"] = out_of_scope;
    out["cloud_out_of_scope"] = cloud_out_of_scope;
    return out;
}

}  // namespace quillmarsh::service
