#include <sstream>
#include <string>

#include "sampler/kova.h"
#include "util/error.h"

namespace {

void CheckAtLeast(const char* key, int value, int least) {
  if (value >= least) return;
  std::ostringstream line;
  line << key << " must be at least " << least << " (found " << value << ")";
  Fail(line.str());
}

void CheckNotNegative(const char* key, int value) {
  if (value >= 0) return;
  std::ostringstream line;
  line << key << " must not be negative (found " << value << ")";
  Fail(line.str());
}

// The counts that shape the data: they decide how many rows are read and how
// the rows are split, so they are checked before any file is opened.
void CheckDimensions(const Model& model) {
  CheckAtLeast("NObservations", model.NObservations, 2);
  CheckAtLeast("NVariables", model.NVariables, 1);
  CheckNotNegative("NBinaryResponses", model.NBinaryResponses);
  CheckNotNegative("NCategoricalResponses", model.NCategoricalResponses);
  CheckNotNegative("NSurvivalResponses", model.NSurvivalResponses);
  CheckNotNegative("NContinuousResponses", model.NContinuousResponses);
  const long long responses = static_cast<long long>(model.NBinaryResponses) +
                              model.NCategoricalResponses + model.NSurvivalResponses +
                              model.NContinuousResponses;
  if (responses > model.NVariables) {
    std::ostringstream line;
    line << "The response counts (NBinaryResponses + NCategoricalResponses + "
            "NSurvivalResponses + NContinuousResponses = "
         << responses << ") exceed NVariables = " << model.NVariables;
    Fail(line.str());
  }
  // The member holds design plus control columns; the file held the design
  // count alone.
  CheckNotNegative("NDesignVariables", model.NDesignVariables - model.NControlVariables);
  CheckNotNegative("NControlVariables", model.NControlVariables);
  CheckNotNegative("NLatentFactors", model.NLatentFactors);
}

}  // namespace

void Kova::LoadData(Model& model) {
  CheckDimensions(model);
  const int nH = model.NDesignVariables;

  // Weights come before the data file: the survival times of held-out
  // observations are not tested. The data file comes before the response
  // mask, which needs the categorical row map.
  if (!InitialiseH(model.HFile, model.NObservations, nH, model.NControlVariables)) {
    Fail("Loading H file failed!");
  }
  if (!InitialiseWeight(model.WeightFile, model.NObservations)) {
    Fail("Loading Weight file failed!");
  }
  if (!LoadDataXY(model.DataFile, model.NVariables, model.NObservations,
                  model.NBinaryResponses, model.NCategoricalResponses,
                  model.NSurvivalResponses, model.NContinuousResponses)) {
    Fail("Loading data file failed!");
  }
  if (!InitialiseYMask(model.ResponseMaskFile)) {
    Fail("Loading response factor mask file failed!");
  }
  if (!InitialiseXMask(model.XMaskFile)) {
    Fail("Loading X mask file failed!");
  }

  // Without a design column there is no intercept to absorb the row means.
  if (nH == 0) SubtractSampleMeans();
}
