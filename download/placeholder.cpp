namespace vt {}
