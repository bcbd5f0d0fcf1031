// The scripted session of the page benches: a memory peer that answers a
// page's two selects, the domain tree the bench builds and the class query's
// one root domain, queued before each round.
#pragma once

#include <cstdint>

#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace benchpage {

// A memory peer as the request's session, with index.cgi's kept
// parameters and style; the benches queue its answers.
struct ScriptedSession {
    ScriptedSession() {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(peer.session.get());
    }
    test::MemoryPeer peer;
    int32_t serial = 0;
};

template <test::O (*Reply)()>
struct Script : ScriptedSession {
    void queue() {
        auto* tree = new protocol::SelectResp;
        test::O reply = Reply();
        tree->objects.emplace_back(reply.take());
        peer.answer(serial++, tree);
        auto* classes = new protocol::SelectResp;
        classes->objects.emplace_back(test::O("Domain", "1.1").take());
        peer.answer(serial++, classes);
    }
};

}  // namespace benchpage
