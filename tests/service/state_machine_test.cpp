/*
 * Drives the state machine by itself, with no controller, broker or files behind it. Each call
 * hands in a state, a reason and an event, and the checks look at the state, actions and reason
 * that come back. No result is fed into a later call, so the table's rows don't depend on their
 * order.
 */
#include "policy/state_machine.h"

#include <gtest/gtest.h>

namespace sm = quillmarsh::state_machine;
using sm::Action;

TEST(StateMachine, StartsFromWhetherACredentialIsStored) {
    EXPECT_EQ(sm::initial_state(false), sm::STATE_UNENROLLED);
    EXPECT_EQ(sm::initial_state(true), sm::STATE_ENROLLED);
}

TEST(StateMachine, TransitionTable) {
    struct Row {
        const char* from;
        sm::Event event;
        const char* to;
        std::vector<Action> actions;
    };
    // Actions are compared as whole vectors, so order counts: a revocation must give the tunnel
    // drop before the credential wipe. An unreachable broker takes a connected device offline with
    // no action, while an unavailable grant drops the tunnel.
    const std::vector<Row> rows = {
        {sm::STATE_UNENROLLED, sm::EV_ENROLLED, sm::STATE_ENROLLED, {sm::ACT_DROP_TUNNEL}},
        {sm::STATE_UNENROLLED, sm::EV_GRANT_OK, sm::STATE_UNENROLLED, {}},
        {sm::STATE_UNENROLLED, sm::EV_BROKER_UNREACHABLE, sm::STATE_UNENROLLED, {}},
        {sm::STATE_UNENROLLED, sm::EV_DISCONNECT, sm::STATE_UNENROLLED, {sm::ACT_DROP_TUNNEL}},
        {sm::STATE_ENROLLED, sm::EV_GRANT_OK, sm::STATE_CONNECTED, {}},
        {sm::STATE_CONNECTED,
         sm::EV_REVOKED,
         sm::STATE_UNENROLLED,
         {sm::ACT_DROP_TUNNEL, sm::ACT_WIPE_CREDENTIAL}},
        {sm::STATE_CONNECTED, sm::EV_BROKER_UNREACHABLE, sm::STATE_OFFLINE, {}},
        {sm::STATE_CONNECTED,
         sm::EV_GRANT_UNAVAILABLE,
         sm::STATE_UNAVAILABLE,
         {sm::ACT_DROP_TUNNEL}},
        {sm::STATE_CONNECTED, sm::EV_POSTURE_FAIL, sm::STATE_BLOCKED, {sm::ACT_DROP_TUNNEL}},
        {sm::STATE_CONNECTED, sm::EV_DISCONNECT, sm::STATE_DISCONNECTED, {sm::ACT_DROP_TUNNEL}},
        {sm::STATE_CONNECTED, sm::EV_SESSION_LAPSED, sm::STATE_ENROLLED, {sm::ACT_DROP_TUNNEL}},
        {sm::STATE_OFFLINE, sm::EV_GRANT_OK, sm::STATE_CONNECTED, {}},
    };
    for (const auto& row : rows) {
        auto t = sm::transition(row.from, std::nullopt, row.event);
        EXPECT_EQ(t.state, row.to) << row.from << " " << sm::event_name(row.event);
        EXPECT_EQ(t.actions, row.actions) << row.from << " " << sm::event_name(row.event);
    }
}

TEST(StateMachine, ReasonsAreTheGivenSentenceOrTheMachinesOwn) {
    EXPECT_EQ(sm::transition(sm::STATE_CONNECTED, std::nullopt, sm::EV_BROKER_UNREACHABLE,
                             "Portal in the way.")
                  .reason,
              "Portal in the way.");
    // An empty sentence counts as none given, so the machine's own text is used and the reason
    // never ends up blank.
    EXPECT_EQ(
        sm::transition(sm::STATE_CONNECTED, std::nullopt, sm::EV_BROKER_UNREACHABLE, "").reason,
        sm::UNREACHABLE_REASON);
    // A grant clears the earlier reason: "old" goes in and nothing comes out.
    EXPECT_EQ(sm::transition(sm::STATE_OFFLINE, "old", sm::EV_GRANT_OK).reason, std::nullopt);
    // Events an unenrolled device cannot act on keep its reason.
    EXPECT_EQ(sm::transition(sm::STATE_UNENROLLED, "revoked earlier", sm::EV_GRANT_OK).reason,
              "revoked earlier");
}
