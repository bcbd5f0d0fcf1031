/*
 * Extends a node's select tree with selectors for the objects that a class configuration names.
 * add_config_selectors walks the configuration tree and builds the matching select tree level by
 * level, translating each configuration class to the class of the object it stands for. The
 * selectors map is shared state: it must be passed on from one configuration to the next for their
 * selectors to be merged, and because it holds raw node pointers it must not be used after the
 * tree is gone.
 */
#include "server/nodeclass/selectors.h"

#include "common/class_names.h"

namespace nodeclass {

namespace {

constexpr uint32_t kAnyClass = 13;

}  // namespace

void add_check_subselectors(tql::select_node_t& check) {
    check.addNext(tql::select_node_t::create(classid::LogCheckRule, 2));
    check.addNext(tql::select_node_t::create(classid::LogCheckRuleComment, 2));
    // The plan has a selector of its own below it, so that objects under the plan are fetched
    // along with it.
    auto plan = tql::select_node_t::create(classid::Plan, 6);
    plan->addNext(tql::select_node_t::create(kAnyClass, 3));
    check.addNext(std::move(plan));
    check.addNext(tql::select_node_t::create(classid::ActionConnection, 2));
    check.addNext(tql::select_node_t::create(classid::EnumCheckTagRule, 2));
}

void add_config_selectors(tql::select_node_t& parent, const tql::select_result_t& config,
                          selector_map& selectors, const wanted_sets_t& wanted) {
    for (const auto& child : config.children) {
        const tql::select_result_t& k = *child;
        std::unique_ptr<tql::select_node_t> s;
        switch (k.class_) {
            case classid::Plan:
            case classid::LogCheckRuleComment:
            case classid::LogCheckRule:
            case classid::Series:
            case classid::SumExpression:
            case classid::CheckExpression:
            case classid::MultiCheckExpression:
            case classid::ActionConnection:
            case classid::EnumCheckTagRule:
                // This continues the loop over the children, not just the switch: such a child
                // gets no selector and nothing below it is visited. For checks and accumulations,
                // add_check_subselectors asks for the rules, plans, connections and tag rules
                // instead.
                continue;
            case classid::NodeClassCheckGroupConfig:
                s = tql::select_node_t::createWithProperties(classid::CheckGroup, wanted.group, 4);
                break;
            case classid::NodeClassCheckConfig:
                s = tql::select_node_t::createWithProperties(classid::Check, wanted.check, 4);
                add_check_subselectors(*s);
                break;
            case classid::NodeClassCheckAccumulationConfig:
                s = tql::select_node_t::createWithProperties(classid::CheckAccumulation,
                                                             wanted.accumulation, 4);
                add_check_subselectors(*s);
                break;
            case classid::NodeClassMultiCheckConfig:
                s = tql::select_node_t::createWithProperties(classid::MultiCheck, wanted.multicheck,
                                                             4);
                break;
            case classid::Tag:
                s = tql::select_node_t::createWithProperties(classid::Tag, wanted.tag, 4);
                break;
            default:
                throw error::EFatal("NodeClass config class: " + tql::className(k.class_));
        }
        // The parent pointer is part of the key, so the same tag below two different groups gives
        // two selectors. A forAll configuration keeps an empty tag and gets no condition, which
        // makes its selector match by class alone.
        config_selector_key_t key{&parent, k.class_, booleanOf(k, prop::forAll), {}};
        if (!key.forAll) {
            key.tag = stringOf(k, prop::tag);
            s->where.push_back(tql::condition_t{
                tql::property_string_t::create(prop::siblingName, key.tag, 0), tql::REL_EQ});
        }
        tql::select_node_t* below = nullptr;
        // When two classes both configure a check tagged "cpu" below the same parent, the second
        // one finds the first one's selector here. Its own s is dropped without loss, as class,
        // wanted properties and condition are the same.
        if (auto found = selectors.find(key); found != selectors.end()) {
            below = found->second;
        } else {
            below = s.get();
            parent.addNext(std::move(s));
            // The list owns the node now; the pointer stays valid while the
            // tree lives.
            below = parent.next.back().get();
            selectors.emplace(key, below);
        }
        // Runs for a reused selector too, because this configuration may name children that the
        // earlier one did not.
        add_config_selectors(*below, k, selectors, wanted);
    }
}

}  // namespace nodeclass
