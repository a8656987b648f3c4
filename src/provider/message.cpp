/*
 * Estimates the size of a conversation and converts its records to and from JSON. The writers put
 * keys in a fixed order, which stored files depend on. The readers chain lookups on a Decoder and
 * return its Finish status, so a wrong type surfaces there; nested records go through their own
 * converters.
 */
#include "provider/message.h"

namespace lumect::provider {

int64_t EstimateTokens(const std::vector<Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) {
    // Integer division drops the remainder: 2 bytes give 0 + 4, 9 bytes give 3 + 4.
    total += static_cast<int64_t>(m.Content.size() / 3) + 4;
    if (m.ToolCalls) {
      for (const auto& tc : *m.ToolCalls) {
        // Only Args is divided; the name counts in full. "shell" with 6 bytes of Args gives 5 + 2
        // + 10 = 17.
        total += static_cast<int64_t>(tc.Name.size() + tc.Args.size() / 3) + 10;
      }
    }
    if (m.Parts) {
      for (const auto& p : *m.Parts) {
        if (p.Type == kPartText) {
          total += static_cast<int64_t>(p.Text.size() / 3);
        } else if (p.Type == kPartImageURL || p.Type == kPartImageBase64) {
          // A flat charge, whatever the length of the URL or base64 data. Parts of other types add
          // nothing.
          total += 1000;
        }
      }
    }
  }
  return total;
}

void to_json(base::Json& j, const ResponseMetrics& m) {
  base::Put(j, "tokens", m.Tokens);
  base::Put(j, "durationMs", m.DurationMs);
}

base::Status from_json(const base::Json& j, ResponseMetrics& m) {
  base::Decoder d(j);
  d.Get("tokens", m.Tokens).Get("durationMs", m.DurationMs);
  return d.Finish();
}

void to_json(base::Json& j, const Compaction& c) {
  base::Put(j, "ID", c.ID);
  base::Put(j, "Summary", c.Summary);
  base::Put(j, "ContentLength", c.ContentLength);
}

base::Status from_json(const base::Json& j, Compaction& c) {
  base::Decoder d(j);
  d.Get("ID", c.ID).Get("Summary", c.Summary).Get("ContentLength", c.ContentLength);
  return d.Finish();
}

void to_json(base::Json& j, const ContentPart& p) {
  base::Put(j, "Type", p.Type);
  base::Put(j, "Text", p.Text);
  base::Put(j, "ImageURL", p.ImageURL);
  base::Put(j, "MediaType", p.MediaType);
}

base::Status from_json(const base::Json& j, ContentPart& p) {
  base::Decoder d(j);
  d.Get("Type", p.Type).Get("Text", p.Text).Get("ImageURL", p.ImageURL);
  d.Get("MediaType", p.MediaType);
  return d.Finish();
}

void to_json(base::Json& j, const ToolCallResult& t) {
  base::Put(j, "ID", t.ID);
  base::Put(j, "Name", t.Name);
  base::Put(j, "Args", t.Args);
}

base::Status from_json(const base::Json& j, ToolCallResult& t) {
  base::Decoder d(j);
  d.Get("ID", t.ID).Get("Name", t.Name).Get("Args", t.Args);
  return d.Finish();
}

void to_json(base::Json& j, const Message& m) {
  j = base::Json::object();
  // An unset value leaves out its key altogether, unlike Parts and ToolCalls below, which are
  // written as null.
  if (m.ResponseMetrics) base::Put(j, "ResponseMetrics", *m.ResponseMetrics);
  if (m.Compaction) base::Put(j, "Compaction", *m.Compaction);
  base::PutOmitEmpty(j, "CodexReasoning", m.CodexReasoning);
  base::Put(j, "Role", m.Role);
  base::Put(j, "Content", m.Content);
  // The optional itself is passed, not its content, so that null and [] stay distinct in the file.
  base::Put(j, "Parts", m.Parts);
  base::Put(j, "ToolCalls", m.ToolCalls);
  base::Put(j, "ToolCallID", m.ToolCallID);
}

base::Status from_json(const base::Json& j, Message& m) {
  base::Decoder d(j);
  d.Get("ResponseMetrics", m.ResponseMetrics).Get("Compaction", m.Compaction);
  d.Get("CodexReasoning", m.CodexReasoning).Get("Role", m.Role).Get("Content", m.Content);
  d.Get("Parts", m.Parts).Get("ToolCalls", m.ToolCalls).Get("ToolCallID", m.ToolCallID);
  return d.Finish();
}

}  // namespace lumect::provider
