#pragma once
// The model-proc description, in DL Streamer's public layout, of which the
// stand-in reads the labels and the attribute name of the first
// "output_postproc" entry:
//   {"json_schema_version": "2.2.0", "input_preproc": [],
//    "output_postproc": [{"attribute_name": "color", "labels": ["white", "black"]}]}

#include <string>
#include <vector>

struct GvaModelProc {
    std::vector<std::string> labels; // label id = index
    std::string attributeName;       // empty when the entry names none
};

// False with the reason in `error` when the text is not such a description or has no labels.
bool GvaParseModelProc(const std::string& text, GvaModelProc* proc, std::string* error);
