// Separable resampling: reconstruction filters, per-pass weight tables and
// the two-pass engine behind Kestrix_Rescale.
#pragma once

#include "Kestrix.h"

#include <memory>
#include <vector>

class CGenericFilter {
 public:
  explicit CGenericFilter(double width) : m_dWidth(width) {}
  virtual ~CGenericFilter() = default;
  // Kernel value at x source samples from the centre; zero beyond width.
  virtual double evaluate(double x) const = 0;
  double getWidth() const { return m_dWidth; }

 protected:
  double m_dWidth;  // support radius in source samples
};

class CBoxFilter : public CGenericFilter {
 public:
  CBoxFilter() : CGenericFilter(0.5) {}
  double evaluate(double x) const override;
};

class CBilinearFilter : public CGenericFilter {
 public:
  CBilinearFilter() : CGenericFilter(1) {}
  double evaluate(double x) const override;
};

// Mitchell-Netravali with B = C = 1/3.
class CBicubicFilter : public CGenericFilter {
 public:
  CBicubicFilter();
  double evaluate(double x) const override;

 private:
  double p0, p2, p3, q0, q1, q2, q3;
};

class CBSplineFilter : public CGenericFilter {
 public:
  CBSplineFilter() : CGenericFilter(2) {}
  double evaluate(double x) const override;
};

class CCatmullRomFilter : public CGenericFilter {
 public:
  CCatmullRomFilter() : CGenericFilter(2) {}
  double evaluate(double x) const override;
};

class CLanczos3Filter : public CGenericFilter {
 public:
  CLanczos3Filter() : CGenericFilter(3) {}
  double evaluate(double x) const override;
};

// Null for a value outside KXFILTER_BOX..KXFILTER_LANCZOS3.
std::unique_ptr<CGenericFilter> makeFilter(int filter);

struct Contribution {
  double *weights;  // weights[0] belongs to source index left
  int left, right;
};

// Weights of every destination position of one pass (source length m,
// destination length n); built once per pass.
class CContributionTable {
 public:
  CContributionTable(const CGenericFilter &filter, unsigned m, unsigned n);
  unsigned windowSize() const { return m_windowSize; }
  unsigned lineLength() const { return m_lineLength; }
  const Contribution &operator[](unsigned u) const { return m_contributions[u]; }
  // Largest right - left + 1 over the table.
  unsigned maxTaps() const { return m_maxTaps; }

 private:
  unsigned m_windowSize = 0;
  unsigned m_lineLength = 0;
  unsigned m_maxTaps = 0;
  std::vector<double> m_storage;
  std::vector<Contribution> m_contributions;
};

class CResizeEngine {
 public:
  explicit CResizeEngine(CGenericFilter *filter) : m_pFilter(filter) {}
  virtual ~CResizeEngine() = default;
  // Source already in a supported layout (1/8/24/32-bit standard or a 16-bit
  // or float sample type); null on failure.
  KXBITMAP *scale(KXBITMAP *src, unsigned dst_width, unsigned dst_height);

 private:
  CGenericFilter *m_pFilter;  // not owned
};
