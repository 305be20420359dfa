#pragma once
// Element wrapper of the engine library.

#include <gst/gst.h>
#include <string>

class TavGstElem {
public:
    // Wraps a new element of `factory`; null when the factory does not exist.
    static TavGstElem* Create(const std::string& factory);

    void SetProperty(const char* name, bool value);
    void SetProperty(const char* name, int value);
    void SetProperty(const char* name, const char* value);
    void SetProperty(const char* name, const std::string& value);
    // Carries a GstCaps* for "caps" (the caller keeps and releases its own reference).
    void SetProperty(const char* name, void* value);

    GstElement* GetGstElement() const { return element_; }

    explicit TavGstElem(GstElement* element); // takes ownership of a floating or full reference
    ~TavGstElem();
    TavGstElem(const TavGstElem&) = delete;
    TavGstElem& operator=(const TavGstElem&) = delete;

private:
    GstElement* element_;
};
