/*
 * Brings the configured Series of a class onto a multicheck and keeps their expression trees in
 * step. Update_multicheck pairs existing and configured Series through inherits and hands each
 * pair, or a configured Series alone, to update_series. That method asks compare_series_structure
 * whether the tree can stay; if not, it deletes the old expressions and has create_series_children
 * build new ones, each through create_child. Expressions lie flat below their Series and refer to
 * one another by id, so terms must exist before the sum that names them, and the root before the
 * Series can point to it.
 */
#include "server/nodeclass/series.h"

#include "common/class_names.h"
#include "common/logging.h"
#include "server/nodeclass/series_compare.h"
#include "server/nodeclass/subobjects.h"
#include "server/nodeclass/trace.h"
#include "server/nodeclass/translate.h"

namespace nodeclass {

namespace {

constexpr int32_t kDuplicate = 4;

bool isLeafExpression(const tql::select_result_t& o) {
    return o.class_ == classid::CheckExpression || o.class_ == classid::MultiCheckExpression;
}

// Used for trace output; a missing, null or non-string label falls back to the id.
std::string labelOf(const tql::select_result_t& o) {
    const tql::property_t* p = o.findProperty(prop::longLabel);
    if (const auto* s = dynamic_cast<const tql::property_string_t*>(p);
        s != nullptr && !s->is_null) {
        return s->value;
    }
    return tql::id_t::toString(o.id);
}

// Whether every check the configured Series reads exists on the node.
bool ready(Engine& engine, const tql::select_result_t& series, const tql::id_t& multicheck) {
    // A dry run: each check reference is translated into scratch variables that are thrown away.
    // Anything left in probe means the reference could not be resolved yet, and one such
    // expression holds back the whole Series. Expressions without a check property do not block,
    // nor does a Series without leaf expressions.
    for (const auto& expression : series.children) {
        if (!isLeafExpression(*expression)) continue;
        const tql::property_t* check = expression->findProperty(prop::check);
        if (check == nullptr) continue;
        tql::property_vector scratch;
        bool changed = false;
        deferred_update_t probe;
        // The multicheck's id stands in for the expression's, since the expression may not exist
        // on the node yet.
        translate_property_by_id(engine, scratch, changed, probe, *check, *expression, multicheck,
                                 {});
        if (!probe.properties.empty()) return false;
    }
    return true;
}

}  // namespace

bool Update_multicheck(Engine& engine, int action, const tql::select_result_t& object,
                       const class_candidate_t* candidate, deferred_vector& deferred,
                       ConflictRecorder* recorder) {
    if (tracing()) {
        trace("Update_multicheck called with check_obj of class: " + tql::className(object.class_));
    }
    if (object.class_ != classid::MultiCheck) return false;
    bool result = false;
    // Deletes one object and notes the change in result. An error accepted by vanishedOrChanged is
    // logged and skipped, so the remaining Series are still handled.
    const auto remove = [&](const tql::select_result_t& o) {
        try {
            tqlutil::deleteObject(o.id, o.version, engine.link.tql);
            result = true;
        } catch (const errors::tql& e) {
            if (!vanishedOrChanged(e)) throw;
            log_skip(engine, o.id, e);
        }
    };
    switch (action) {
        case kInheritAll:
        case kStayBased: {
            if (candidate == nullptr) return false;
            // Configured Series that can be placed now, by id; entries are taken out as existing
            // Series claim them. With A and B ready, C not ready, and existing Series x from A and
            // y from C, x is updated, y is deleted, and B is left over to be created.
            std::map<tql::id_t, const tql::select_result_t*> readySeries;
            for (const auto& series : candidate->config->children) {
                if (series->class_ == classid::Series && ready(engine, *series, object.id)) {
                    readySeries.emplace(series->id, series.get());
                }
            }
            for (const auto& series : object.children) {
                // A Series without inherits does not come from a configuration and is left alone
                // in this case.
                if (series->class_ != classid::Series || !hasInheritsOf(*series)) continue;
                const tql::id_t inherits = referenceOf(series->getProperty(prop::inherits));
                auto it = inherits.empty() ? readySeries.end() : readySeries.find(inherits);
                // Covers three situations alike: the configuration is gone, it is not ready, or an
                // earlier Series in this loop has already claimed it.
                if (it == readySeries.end()) {
                    remove(*series);
                    continue;
                }
                if (update_series(engine, object, series.get(), *it->second, deferred, recorder)) {
                    result = true;
                }
                // Erased whatever update_series returned; otherwise the loop below would create a
                // second Series for the same configuration.
                readySeries.erase(it);
            }
            for (const auto& [id, series] : readySeries) {
                if (update_series(engine, object, nullptr, *series, deferred, recorder)) {
                    result = true;
                }
            }
            return result;
        }
        case kDeactivated:
            trace("Deleting Series");
            // Here inherits plays no part: every Series below the multicheck is deleted.
            for (const auto& series : object.children) {
                if (series->class_ == classid::Series) remove(*series);
            }
            return result;
        case kAbandoned:
            trace("Abandoning Series rules");
            return false;
        default:
            return false;
    }
}

// existing is null when the Series has yet to be created. Changes to the Series itself are
// gathered in seriesList and written by one update at the end, because the reference to the root
// expression is known only after the tree has been built.
bool update_series(Engine& engine, const tql::select_result_t& multicheck,
                   const tql::select_result_t* existing, const tql::select_result_t& configured,
                   deferred_vector& deferred, ConflictRecorder* recorder) {
    if (tracing()) trace("update_series called on series " + labelOf(configured));
    bool result = false;
    try {
        tql::property_vector seriesList;
        bool seriesChanged = false;
        // Stays false for a new Series, which sends it through the same tree-building step as one
        // whose shape changed.
        bool same = false;
        tql::id_t seriesId;
        tql::version_t seriesVersion;
        if (existing != nullptr) {
            seriesId = existing->id;
            seriesVersion = existing->version;
            same = compare_series_structure(*existing, configured);
            // With an unchanged shape the expressions keep their ids, and only the check reference
            // of each leaf is translated again. That is needed because the comparison looks at
            // classes and inheritance, not at the check a leaf reads.
            if (same) {
                for (const auto& expression : existing->children) {
                    if (!isLeafExpression(*expression)) continue;
                    const tql::id_t inherits = referenceOf(expression->getProperty(prop::inherits));
                    const tql::select_result_t* source =
                        inherits.empty() ? nullptr : find_child_by_id(configured, inherits);
                    // The comparison follows the tree from its root, so a leaf outside that tree
                    // can still lack a configured source; it is passed over.
                    if (source == nullptr) continue;
                    tql::property_vector list;
                    bool changed = false;
                    deferred_update_t record;
                    translate_property_by_id(engine, list, changed, record,
                                             expression->getProperty(prop::check), *source,
                                             expression->id, {});
                    if (!changed) continue;
                    const auto updated = tqlutil::update(expression->id, expression->version, list,
                                                         0, engine.link.tql);
                    result = true;
                    if (!record.properties.empty()) {
                        record.object = expression->id;
                        record.config = source->id;
                        record.version = updated.new_version;
                        deferred.push_back(std::move(record));
                    }
                }
            }
            deferred_update_t seriesRecord;
            for (const auto& [id, value] : existing->properties) {
                // Only values that the configuration also has, that are marked inherited and that
                // are not constant follow the configuration. A value set on the Series itself
                // therefore survives.
                if (configured.findProperty(id) == nullptr || flagged(*value, kConst) ||
                    !flagged(*value, kInherited)) {
                    continue;
                }
                translate_property_by_id(engine, seriesList, seriesChanged, seriesRecord, *value,
                                         configured, existing->id, {});
            }
            // Values of the Series itself are not queued for later, unlike those of its
            // expressions: one that would have to wait raises an error.
            if (!seriesRecord.properties.empty()) {
                throw errors::tql(kBadContent, "Deferred updates not handled for MultiChecks");
            }
        } else {
            std::string error;
            const auto made = create_child(engine, {}, multicheck.id, configured, deferred, &error);
            // An empty id means the database refused the Series as a duplicate. Without a Series
            // there is no parent for expressions, so the conflict is recorded, if a recorder was
            // given, and the tree is not built.
            if (made.new_id.empty()) {
                if (recorder != nullptr) {
                    recorder->record(multicheck.id, {configured.id}, {},
                                     "Error applying series " + tql::id_t::toString(configured.id) +
                                         ": " + error);
                }
                return true;
            }
            seriesId = made.new_id;
            seriesVersion = made.new_version;
            result = true;
        }
        bool built = false;
        if (!same) {
            // The old expressions go before new ones are built. One pass over the direct children
            // is enough, since sums and their terms all have the Series as parent.
            if (existing != nullptr) {
                for (const auto& old : existing->children) {
                    tqlutil::deleteObject(old->id, old->version, engine.link.tql);
                    result = true;
                }
            }
            const tql::id_t top = referenceOf(configured.getProperty(prop::expression));
            if (tracing()) {
                trace("Looking for " + tql::id_t::toString(top) + " in " +
                      std::to_string(configured.children.size()) + " children of " +
                      tql::id_t::toString(configured.id));
            }
            const tql::select_result_t* expression =
                top.empty() ? nullptr : find_child_by_id(configured, top);
            // If the configuration names no root, or one that is not among its children, no
            // expression is created and no reference is written.
            if (expression != nullptr) {
                trace("Found child");
                const auto made =
                    create_series_children(engine, seriesId, configured, *expression, deferred);
                result = true;
                // The root may have been refused as a duplicate; then there is no id to point to
                // and the expression reference is not changed.
                if (!made.new_id.empty()) {
                    tql::addObjectProperty(seriesList, prop::expression,
                                           tql::object_ref_t{made.new_id, {}});
                    built = true;
                }
            }
        }
        // A single update carries both the translated values and the new root reference. It uses
        // the version read with the existing Series or returned by the create.
        if (seriesChanged || built) {
            tqlutil::update(seriesId, seriesVersion, seriesList, 0, engine.link.tql);
            result = true;
        }
    } catch (const errors::tql& e) {
        if (!vanishedOrChanged(e)) throw;
        // A Series that was still to be created is logged under its multicheck.
        log_skip(engine, existing != nullptr ? existing->id : multicheck.id, e);
        return false;
    }
    return result;
}

// Works depth first. For a sum S with terms C1 and C2 it creates n1 from C1 and n2 from C2, then
// the new sum with the terms {n1, n2}. All three get the same parent; only the terms set expresses
// the nesting.
tqlutil::CreateResult create_series_children(Engine& engine, const tql::id_t& parent,
                                             const tql::select_result_t& configured_series,
                                             const tql::select_result_t& expression,
                                             deferred_vector& deferred) {
    if (tracing()) {
        trace("create_series_children called to create " + tql::className(expression.class_) +
              " with parent " + tql::id_t::toString(parent));
    }
    tql::property_map extra;
    if (expression.class_ == classid::SumExpression) {
        tql::object_set_t terms;
        for (const tql::id_t& term : idSetOf(expression.getProperty(prop::terms))) {
            const tql::select_result_t* child = find_child_by_id(configured_series, term);
            // A term that is not among the configured Series' children is left out of the sum, and
            // so is one refused as a duplicate below.
            if (child == nullptr) continue;
            const auto made =
                create_series_children(engine, parent, configured_series, *child, deferred);
            if (!made.new_id.empty()) terms.insert(tql::object_ref_t{made.new_id, {}});
        }
        // Replaces the configuration's own terms, whose ids point to configuration objects rather
        // than to the expressions just created.
        extra[prop::terms] = tql::property_object_set_t::create(prop::terms, std::move(terms), 0);
    } else if (!isLeafExpression(expression)) {
        throw error::EFatal("Got class " + tql::className(expression.class_) +
                            " in create_series_children");
    }
    return create_child(engine, std::move(extra), parent, expression, deferred, nullptr);
}

tqlutil::CreateResult create_child(Engine& engine, tql::property_map extra, const tql::id_t& parent,
                                   const tql::select_result_t& config, deferred_vector& deferred,
                                   std::string* error) {
    if (tracing()) {
        trace("create_child called to create " + tql::className(config.class_) + " with parent " +
              tql::id_t::toString(parent));
    }
    tql::property_vector list;
    tql::addObjectProperty(list, prop::inherits, tql::object_ref_t{config.id, {}});
    // Only the values are moved out. The keys stay in extra, and the loop below relies on them to
    // skip the configuration's version of the same property.
    for (auto& [id, value] : extra) list.push_back(std::move(value));
    deferred_update_t record;
    for (const auto& [id, value] : config.properties) {
        // Computed values and those marked as not inheritable are not passed on to the new object.
        if (extra.count(id) != 0 || flagged(*value, kComputed | kNoInheritance)) continue;
        translate_property_for_parent(engine, list, record, id, config, parent);
    }
    try {
        auto made = tqlutil::create(parent, config.class_, list, 0, engine.link.tql);
        // Needs the id and version from the create, so it comes after it; a refused object leaves
        // no record behind.
        if (!record.properties.empty()) {
            record.object = made.new_id;
            record.config = config.id;
            record.version = made.new_version;
            deferred.push_back(std::move(record));
        }
        return made;
    } catch (const errors::tql& e) {
        if (e.code() != kDuplicate) throw;
        // The text is handed out only on a duplicate; other errors are thrown on and leave error
        // untouched.
        if (error != nullptr) *error = e.text();
        return {};
    }
}

}  // namespace nodeclass
