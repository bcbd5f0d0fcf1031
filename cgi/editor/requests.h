// The way back from a posted edit form: the posted properties read through
// their handlers, the concurrent-edit check, the create and update requests
// sent one at a time, and the child rows applied after their parent. Also
// the loading of the working objects and the measurement units of a
// property.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/property_handler.h"
#include "cgi/editor/working_objects.h"
#include "cgi/metainfo.h"
#include "cgi/pagepath.h"
#include "cgi/query_requests.h"

// The page's own check of the posted values: (properties, errors,
// warnings); it may append to both lists.
using Validator = std::function<void(PostedProperties&, MessageList&, MessageList&)>;
// The validator that accepts every form.
const Validator& defaultValidator();

// The session the editor sends its queries on: the request's.
comquery::Session& editorSession();

// Requests whose failure texts replace the contents of a caller's list.
class CgiCreate : public tqlquery::Create {
  public:
    CgiCreate(std::string parentId, std::string className, const PostedProperties& properties,
              MessageList* errorTexts);
    void onError(int32_t code, const std::list<std::string>& texts) override;

  private:
    MessageList* errorTexts_;
};

class CgiUpdate : public tqlquery::Update {
  public:
    CgiUpdate(std::string id, std::string version, const PostedProperties& properties,
              MessageList* errorTexts);
    void onError(int32_t code, const std::list<std::string>& texts) override;

  private:
    MessageList* errorTexts_;
};

class CgiDelete : public tqlquery::Delete {
  public:
    CgiDelete(std::string id, std::string version, MessageList* errorTexts);
    void onError(int32_t code, const std::list<std::string>& texts) override;

  private:
    MessageList* errorTexts_;
};

// Sends the request on the editor's session, awaits it and gives back the
// caller's reference: the status (0 for success).
int32_t executeRequest(comquery::Request& request);

// The refusal of a save whose form was drawn before another change of the
// object: the form's values are not stored over that change, and the
// failure box says how to go on (its Back returns the same old form, which
// is refused again).
void report_concurrent_edit(MessageList& errors);

// Status 0 adds nothing; otherwise the texts, or the text of the code when
// the server sent none; a bound refusal of a property the layout labels is
// said as namedBoundRefusal (field_ranges.h) words it.
void reportRequestErrors(int32_t status, const MessageList& texts, MessageList& errors,
                         const metainfo::ClassLayout* layout = nullptr);

// The most bytes a text carries to the server, alone or as one of a
// list: what the client protocol holds in a string value. A longer text
// cannot be sent at all.
inline constexpr std::size_t kMaxTextLength = 1024;

// An error for every text among the properties that is longer than
// kMaxTextLength, naming the field by its label in the layout (by the
// property's name where the layout has none).
void refuse_overlong_texts(const PostedProperties& properties, const metainfo::ClassLayout* layout,
                           MessageList& errors);

struct ValidateResult {
    bool linkPressed = false;
    int index = 0;
};

using ObjectList = std::vector<const tqlquery::Object*>;

ValidateResult process_validate(MessageList& errors, MessageList& warnings,
                                const cgi::pagepath& page, const ObjectList& objects,
                                const std::string& prefix, PostedProperties& properties,
                                const Validator& validator, const metainfo::ClassLayout* layout);

void process_commit(MessageList& errors, const cgi::pagepath& page, const ObjectList& objects,
                    const std::string& prefix, const PostedProperties* parsedProperties,
                    const PostedProperties& extraProperties, const metainfo::ClassLayout* layout,
                    std::vector<std::string>* newIds);

// A copy of the object with its child objects of the layout's child entries
// and the object it inherits from (null when none).
working_obj_t loadWorkingObject(const tqlquery::Object& object,
                                const metainfo::ClassLayout* layout);

// Fills the null values of source that object carries, for every property
// of object that is neither null-allowed nor not inheritable.
void fillNullsFrom(tqlquery::Object& source, const tqlquery::Object& object);

// The stored and the display unit of a layout entry's unit text: a plain
// text names one unit; "$unit" the object's own "unit", shown in its
// "preferredUnit". Any other "$" text raises error::EFatal.
UnitPair resolveUnits(const std::string& unitText, const tqlquery::Object& object);
