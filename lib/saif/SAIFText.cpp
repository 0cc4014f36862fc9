//===- SAIFText.cpp - The text of a SAIF file -----------------------------===//

#include "SAIFText.h"
#include "SAIFNames.h"

#include <charconv>
#include <memory>

namespace drovn::ozra::runtime::impl {

namespace {

/// A scope of the trace with its variables and the scopes inside it.
struct ScopeNode {
  std::string name;
  // Points into the caller's declaration array, so the tree may not outlive the constructor call
  // that builds it.
  std::vector<const TraceDeclaration *> variables;
  // Owned through pointers so that a node keeps its address when this vector grows: the stacks in
  // the constructor hold raw pointers to nodes.
  std::vector<std::unique_ptr<ScopeNode>> children;
};

/// Appends \p text without the characters that would end a SAIF string.
void appendStringText(std::string &out, llvm::StringRef text) {
  for (char c : text)
    if (c != '"' && c != '\\')
      out += c;
}

void appendQuoted(std::string &out, llvm::StringRef keyword,
                  llvm::StringRef text) {
  out += '(';
  out += keyword;
  out += " \"";
  appendStringText(out, text);
  out += "\")\n";
}

void appendNumber(std::string &out, uint64_t value) {
  // A 64-bit value has at most 20 decimal digits, so the conversion always fits and its error code
  // needs no check.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, result.ptr);
}

} // namespace

SAIFText::SAIFText(const SAIFHeader &header, llvm::StringRef topName,
                   llvm::ArrayRef<TraceDeclaration> declarations,
                   const SAIFActivity &activity) {
  head = "(SAIFILE\n(SAIFVERSION \"2.0\")\n(DIRECTION \"backward\")\n";
  appendQuoted(head, "DESIGN", header.design);
  appendQuoted(head, "DATE", header.date);
  appendQuoted(head, "VENDOR", header.vendor);
  appendQuoted(head, "PROGRAM_NAME", header.programName);
  appendQuoted(head, "VERSION", header.version);
  // Ends just before the number: `write` appends the duration, and the body starts with the
  // parenthesis that closes this entry.
  head += "(DIVIDER / )\n(TIMESCALE 1 fs)\n(DURATION ";

  // The scope tree, so that each instance gathers all its nets.
  ScopeNode top;
  top.name = topName.str();
  std::vector<ScopeNode *> open{&top};
  for (const TraceDeclaration &declaration : declarations) {
    switch (declaration.kind) {
    case TraceDeclaration::OpenScope: {
      auto &child = open.back()->children.emplace_back(new ScopeNode);
      child->name = declaration.name;
      open.push_back(child.get());
      break;
    }
    case TraceDeclaration::CloseScope:
      // The top scope is never popped, so a surplus close is ignored and `open.back()` stays
      // valid.
      if (open.size() > 1)
        open.pop_back();
      break;
    case TraceDeclaration::Variable:
      open.back()->variables.push_back(&declaration);
      break;
    }
  }

  // Ends the text with a piece that has no figures; without it `write` would drop everything after
  // the last net's figures.
  auto endText = [this]() { pieces.push_back(Piece{body.size(), NoTap, 0}); };
  // Depth-first, with an explicit stack: a deep tree must not overflow the
  // thread's stack.
  struct Visit {
    const ScopeNode *node;
    size_t nextChild;
  };
  std::vector<Visit> stack{{&top, 0}};
  body += ")\n";
  while (!stack.empty()) {
    // This reference dangles once a child is pushed below, so the loop continues right after the
    // push. `node` refers to the tree and is not affected.
    Visit &visit = stack.back();
    std::string indent(2 * (stack.size() - 1), ' ');
    const ScopeNode &node = *visit.node;
    // A node is visited again after each child, by then with `nextChild` above 0, so its opening
    // line and nets are laid out once.
    if (visit.nextChild == 0) {
      body += indent;
      body += "(INSTANCE ";
      appendSAIFName(body, node.name);
      body += '\n';
      bool hasNets = false;
      for (const TraceDeclaration *variable : node.variables) {
        uint32_t width = activity.width(variable->tap);
        if (width == 0)
          continue;
        // Opened only at the first variable with a nonzero width, so that no empty section
        // appears.
        if (!hasNets) {
          body += indent;
          body += "  (NET\n";
          hasNets = true;
        }
        SAIFSignalName signal = splitSignalName(variable->name, width);
        for (uint32_t bit = 0; bit < width; ++bit) {
          body += indent;
          body += "    (";
          appendSAIFNetName(body, signal, bit);
          body += " (T0 ";
          // The piece ends right after "(T0 ". The parenthesis appended next already belongs to
          // the following piece and closes the net after its figures.
          pieces.push_back(Piece{body.size(), variable->tap, bit});
          body += ")\n";
        }
      }
      if (hasNets) {
        body += indent;
        body += "  )\n";
      }
    }
    if (visit.nextChild < node.children.size()) {
      const ScopeNode *child = node.children[visit.nextChild++].get();
      stack.push_back(Visit{child, 0});
      continue;
    }
    body += indent;
    body += ")\n";
    stack.pop_back();
  }
  body += ")\n";
  endText();
}

// The activity must have the taps and widths that the text was laid out for, as the pieces refer
// to them by tap and bit.
void SAIFText::write(std::string &out, const SAIFActivity &activity,
                     uint64_t start, uint64_t end) const {
  uint64_t duration = end > start ? end - start : 0;
  out = head;
  appendNumber(out, duration);
  uint64_t textStart = 0;
  for (const Piece &piece : pieces) {
    // With pieces ending at 40 and 65, this copies bytes 0 to 39, then, after the first figures,
    // bytes 40 to 64.
    out.append(body, size_t(textStart), size_t(piece.textEnd - textStart));
    textStart = piece.textEnd;
    if (piece.tap == NoTap)
      continue;
    SAIFBitFigures figures = activity.figures(piece.tap, piece.bit, end);
    // Capped so that the subtraction below cannot wrap and both times add up to the duration: 130
    // at one in a duration of 100 gives T1 100 and T0 0.
    uint64_t timeAtOne = std::min(figures.timeAtOne, duration);
    appendNumber(out, duration - timeAtOne);
    out += ") (T1 ";
    appendNumber(out, timeAtOne);
    out += ") (TX 0) (TC ";
    appendNumber(out, figures.toggles);
    out += ") (IG 0)";
  }
}

} // namespace drovn::ozra::runtime::impl
