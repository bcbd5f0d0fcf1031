// The export access check of a synchronisation over 100 000 objects eight
// levels deep (a quarter of them below the mount root), beside walking the
// same parent chains up to the top with no checks at all.
//
// Target: MayAccess within 2 times the time of ParentWalk.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "server/grid/gridmaster/export_access.h"

namespace {

struct Object {
    tql::id_t id;
    uint32_t classId;
};

// Root 0.1, seven levels of domains with four children each, and the
// checks of the last level's domains, about 100 000 objects in all.
struct Tree {
    std::unique_ptr<tql::select_result_t> root;
    std::vector<Object> objects;
    tql::id_t mount;

    Tree() {
        root = std::make_unique<tql::select_result_t>();
        root->class_ = 3;
        root->id = {0, 1};
        uint32_t next = 1;
        std::vector<tql::select_result_t*> level{root.get()};
        for (int depth = 1; depth <= 7; ++depth) {
            std::vector<tql::select_result_t*> below;
            for (tql::select_result_t* parent : level)
                for (int i = 0; i < 4; ++i) below.push_back(add(*parent, 3, {3, next++}));
            level = std::move(below);
        }
        for (std::size_t i = 0; objects.size() < 100000; ++i) add(*level[i % level.size()], 1, {1, next++});
        mount = root->children.front()->id;
        auto exported = std::make_unique<tql::select_result_t>();
        exported->class_ = 75;
        exported->id = {75, 1};
        exported->properties[3400] = tql::property_gid_t::create(3400, 5u);
        root->children.front()->children.emplace_back(std::move(exported));
    }

    tql::select_result_t* add(tql::select_result_t& parent, uint32_t classId, tql::id_t id) {
        auto n = std::make_unique<tql::select_result_t>();
        n->class_ = classId;
        n->id = id;
        objects.push_back({id, classId});
        parent.children.emplace_back(std::move(n));
        return parent.children.back().get();
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

void MayAccess(benchmark::State& state) {
    Tree& t = tree();
    gridmaster::ExportTable table;
    gridmaster::rebuildExportTable(table, *t.root);
    tql::HierarchyManager hierarchy;
    hierarchy.rebuild(*t.root);
    gridmaster::ReferenceMonitor monitor(t.mount, 5, table, hierarchy, {}, false);
    for (auto _ : state) {
        std::size_t granted = 0;
        for (const Object& o : t.objects) granted += monitor.mayAccess(o.id, o.classId) ? 1 : 0;
        benchmark::DoNotOptimize(granted);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.objects.size()));
}

void ParentWalk(benchmark::State& state) {
    Tree& t = tree();
    tql::HierarchyManager hierarchy;
    hierarchy.rebuild(*t.root);
    const std::map<tql::id_t, tql::id_t>& parents = hierarchy.parents();
    for (auto _ : state) {
        std::size_t steps = 0;
        for (const Object& o : t.objects) {
            for (auto it = parents.find(o.id); it != parents.end() && !it->second.empty();
                 it = parents.find(it->second))
                ++steps;
        }
        benchmark::DoNotOptimize(steps);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.objects.size()));
}

BENCHMARK(MayAccess)->Unit(benchmark::kMillisecond);
BENCHMARK(ParentWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
